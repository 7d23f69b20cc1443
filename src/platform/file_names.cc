/*
 * Folds letter case, matches a folded name against a folded wildcard pattern, and cuts characters
 * out of a name's stored bytes. Callers fold both name and pattern with FoldCase before
 * MatchesFolded, which compares code points exactly apart from "?" and "*".
 */
#include "platform/file_names.h"

#include <algorithm>

#include "platform/utf8.h"

namespace platform {

char32_t FoldCase(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    // Capitals 0xC0 to 0xDE sit 0x20 below their small letters (0xC8 È becomes 0xE8 è); 0xD7 × is
    // left out because 0xF7 ÷ is not its small form.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // À to Þ, not ×
    switch (c) {
        case 0x0152:  // Œ
        case 0x0160:  // Š
        case 0x017D:  // Ž
            // The small forms of these follow at the next code point: 0x0152 Œ becomes 0x0153.
            return c + 1;
        case 0x0178:  // Ÿ
            return 0x00FF;
        default:
            return c;
    }
}

std::u32string FoldCase(std::u32string_view text) {
    std::u32string folded(text);
    for (char32_t &c : folded) c = FoldCase(c);
    return folded;
}

bool MatchesFolded(std::u32string_view name, std::u32string_view pattern) {
    // Greedy matching that, on a mismatch, lets the latest "*" take one more
    // character; linear in practice and never recursive.
    std::size_t n = 0, p = 0;
    std::size_t star = std::u32string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            // Remember where the latest "*" is and the name position it first took; it starts by
            // matching nothing.
            star = p++;
            star_n = n;
        } else if (star != std::u32string_view::npos) {
            // Backtrack: the "*" takes one more character, and matching resumes just after it.
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

std::string NameCharacterBytes(std::string_view name, std::string_view name_bytes,
                               std::size_t first, std::size_t count) {
    // Only bytes equal to the listed name are cut as UTF-8; otherwise one byte is one character,
    // and clamping `first` makes a start past the end give an empty string instead of throwing
    // from substr.
    if (name_bytes == name) return Utf8Characters(name_bytes, first, count);
    const std::size_t start = std::min(first, name_bytes.size());
    return std::string(name_bytes.substr(start, count));
}

}  // namespace platform
