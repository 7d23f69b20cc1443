// Discovery over listings as File1 reports them (the filtering by pattern is
// File1's and is tested with it).
#include "rebuild/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rebuild/fake_platform.h"

namespace rebuild {
namespace {

// A matching archive name for `code`, with `stem` as its first four characters.
std::string ArchiveName(const std::string &code, const std::string &stem = "abcd") {
    // Puts a four-character stem before the code and the fixed suffix after it, so the code lands
    // on characters five and six, where discovery reads it: ArchiveName("AD") gives abcdADct.ISD.
    return stem + code + "ct.ISD";
}

// The two-character code number `n`, all distinct for n below 26 * 26.
std::string NumberedCode(int n) {
    // An uppercase letter from n / 26 and a lowercase one from n % 26: n = 27 gives Bb and n = 100
    // gives Dw; below 676 the first letter is always uppercase, so a code such as zz is never
    // among them.
    return {static_cast<char>('A' + n / 26), static_cast<char>('a' + n % 26)};
}

// Codes 0 to count - 1 in that order, which is also the order discovery must keep them in.
std::vector<std::string> NumberedCodes(int count) {
    std::vector<std::string> codes;
    for (int n = 0; n < count; ++n) codes.push_back(NumberedCode(n));
    return codes;
}

std::vector<std::string> ArchivesFor(const std::vector<std::string> &codes) {
    std::vector<std::string> names;
    for (const auto &code : codes) names.push_back(ArchiveName(code));
    return names;
}

// Copies slots 1 to FoundCount and skips the unused slot 0, so the result compares directly with a
// case's expected codes.
std::vector<std::string> Codes(const FoundCompanies &found) {
    return {found.FoundCodes.begin() + 1, found.FoundCodes.begin() + 1 + found.FoundCount};
}

// One listing with what discovery must find in it; the later fields default to empty, so most
// cases give only a name, a listing and codes.
struct ListingCase {
    std::string name;
    std::vector<std::string> listing;
    std::vector<std::string> codes;
    bool too_many = false;
    // The bytes of the listed names that are not UTF-8.
    std::map<std::string, std::string> name_bytes = {};
    // Names whose code has no bytes for the library, and the archives left
    // out for it.
    std::set<std::string> code_outside_code_page = {};
    std::vector<std::string> left_out = {};
};

std::vector<ListingCase> ListingCases() {
    std::vector<ListingCase> cases = {
        {"empty listing", {}, {}},
        {"one company with two archives", {"abcdADct.ISD", "wxyzADct.ISD"}, {"AD"}},
        {"letter case makes two companies", {"abcdadct.isd", "wxyzADct.ISD"}, {"ad", "AD"}},
        {"digits, spaces and punctuation taken as they are",
         {"abcd12ct.ISD", "abcd .ct.ISD", "abcd-,ct.ISD"},
         {"12", " .", "-,"}},
        {"characters beyond ASCII are taken whole",
         {"abcdÀéct.ISD", "ab€d€xct.ISD", "abcd😀zct.ISD"},
         {"Àé", "€x", "😀z"}},
        {"names that are not UTF-8 give the bytes of the name, not of the characters listed",
         {"abcdÀéct.ISD", "ab€d€xct.ISD"},
         {"\xC0\xE9", "\x80x"},
         false,
         {{"abcdÀéct.ISD",
           "abcd\xC0\xE9"
           "ct.ISD"},
          {"ab€d€xct.ISD",
           "ab\x80"
           "d\x80xct.ISD"}}},
        {"a name that is not UTF-8 and one that is, with the same characters, are two companies",
         {"abcdÀéct.ISD", "wxyzÀéct.ISD"},
         {"\xC0\xE9", "Àé"},
         false,
         {{"abcdÀéct.ISD",
           "abcd\xC0\xE9"
           "ct.ISD"}}},
        {"bytes in a single-byte encoding that happen to read as UTF-8 are cut by bytes",
         {"abcdÃ©ct.ISD"},
         {"\xC3\xA9"},
         false,
         {{"abcdÃ©ct.ISD",
           "abcd\xC3\xA9"
           "ct.ISD"}}},
        {"an archive whose code has no bytes for the library is left out and named",
         {"abcdADct.ISD", "abcdζZct.ISD", "abcdYYct.ISD", "wxyzζZct.ISD"},
         {"AD", "YY"},
         false,
         {},
         {"abcdζZct.ISD", "wxyzζZct.ISD"},
         {"abcdζZct.ISD", "wxyzζZct.ISD"}},
        {"archives whose codes all have no bytes leave nothing found",
         {"abcdζZct.ISD"},
         {},
         false,
         {},
         {"abcdζZct.ISD"},
         {"abcdζZct.ISD"}},
        {"codes kept in order of first appearance",
         {"aaaaBBct.ISD", "bbbbAAct.ISD", "ccccBBct.ISD", "ddddCCct.ISD", "eeeeAAct.ISD"},
         {"BB", "AA", "CC"}},
    };

    // Three codes cycled over 250 names: repeats far beyond the limit must not count towards the
    // 100.
    std::vector<std::string> many_names;
    for (int n = 0; n < 250; ++n) many_names.push_back(ArchiveName(NumberedCode(n % 3)));
    cases.push_back({"250 names of 3 companies", many_names, NumberedCodes(3)});

    // Exactly the limit: all are kept and TooManyCompanies stays false.
    cases.push_back({"100 companies", ArchivesFor(NumberedCodes(100)), NumberedCodes(100)});

    // Every one of the 100 codes appears twice; a known code is skipped before the limit is
    // checked, so this is no overflow.
    auto hundred_twice = ArchivesFor(NumberedCodes(100));
    const auto again = ArchivesFor(NumberedCodes(100));
    hundred_twice.insert(hundred_twice.end(), again.begin(), again.end());
    cases.push_back({"100 companies, each named twice", hundred_twice, NumberedCodes(100)});

    // The 101st distinct code sets the flag and is not stored, leaving the first 100.
    cases.push_back(
        {"101 companies", ArchivesFor(NumberedCodes(101)), NumberedCodes(100), /*too_many=*/true});

    // zz differs from every numbered code, so it arrives as the 101st distinct one after 200 names
    // that add nothing new.
    auto late_newcomer = hundred_twice;
    late_newcomer.push_back(ArchiveName("zz"));
    cases.push_back({"a 101st company after repeated names", late_newcomer, NumberedCodes(100),
                     /*too_many=*/true});
    return cases;
}

TEST(DiscoverCompanies, CollectsDistinctCodesOfTheListing) {
    for (const auto &c : ListingCases()) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        fake.file_list.names = c.listing;
        // Discovery reads each code through SelectedCharacterBytes, which is where name_bytes and
        // the outside-code-page set take effect; the listed name itself only goes into
        // CodeOutsideCodePage.
        fake.file_list.name_bytes = c.name_bytes;
        fake.file_list.names_with_code_outside_code_page = c.code_outside_code_page;

        const FoundCompanies found = DiscoverCompanies(fake.platform);

        EXPECT_EQ(Codes(found), c.codes);
        EXPECT_EQ(found.FoundCount, static_cast<std::int16_t>(c.codes.size()));
        EXPECT_EQ(found.TooManyCompanies, c.too_many);
        EXPECT_EQ(found.CodeOutsideCodePage, c.left_out);
        // Codes ignores slot 0 and the slots above FoundCount, so those are checked here to be
        // empty.
        EXPECT_EQ(found.FoundCodes[0], "") << "slot 0 is never used";
        for (std::size_t slot = c.codes.size() + 1; slot < found.FoundCodes.size(); ++slot) {
            EXPECT_EQ(found.FoundCodes[slot], "") << "slot " << slot;
        }
        EXPECT_EQ(found.ProgramDir, fake.file_system.executable_directory);
    }
}

TEST(DiscoverCompanies, ListsTheProgramDirectoryAfterOnePumpPass) {
    FakePlatform fake;
    fake.file_system.executable_directory = "/opt/suite data";
    fake.file_list.names = {"abcdADct.ISD", "abcdYYct.ISD"};

    DiscoverCompanies(fake.platform);

    // Directory and pattern are set and the event loop pumped before Count, so the listing is read
    // only after that pass; each name then costs exactly three calls.
    const CallLog expected = {
        "ExecutableDirectory",
        "SetDirectory /opt/suite data",
        "SetPattern ??????ct.ISD",
        "PumpEvents",
        "Count",
        "Select 0",
        "SelectedName",
        "SelectedCharacterBytes 4 2",
        "Select 1",
        "SelectedName",
        "SelectedCharacterBytes 4 2",
    };
    EXPECT_EQ(fake.log, expected);
}

TEST(DiscoverCompanies, StopsReadingAtTheFirstCompanyBeyondTheHundredth) {
    FakePlatform fake;
    fake.file_list.names = ArchivesFor(NumberedCodes(150));

    DiscoverCompanies(fake.platform);

    // Discovery stops at index 100, the 101st code: its Select, SelectedName and
    // SelectedCharacterBytes are the last three entries, so nothing after the break reads further.
    EXPECT_EQ(fake.log.back(), "SelectedCharacterBytes 4 2");
    EXPECT_EQ(fake.log[fake.log.size() - 3], "Select 100");
}

}  // namespace
}  // namespace rebuild
