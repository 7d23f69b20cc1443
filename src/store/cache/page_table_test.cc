// The table of pages by (file, number) that the cache and the pager share.
#include "cache/page_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "cache/page_cache.h"

namespace vbis::test {
namespace {

TEST(PageTable, AgreesWithAMapThroughInsertsAndErasesInAnyOrder) {
    // Page numbers close together and far apart, in both files, so that
    // runs of collisions form and erasing from their middle must shift
    // later entries back.
    std::mt19937 random(5);
    std::vector<std::unique_ptr<Page>> pages;
    for (uint32_t n = 0; n < 3000; ++n) {
        auto p = std::make_unique<Page>();
        p->file = n % 2 == 0 ? kIsd : kIsl;
        p->number = n % 3 == 0 ? n / 2 : static_cast<uint32_t>(random());
        bool duplicate = std::any_of(pages.begin(), pages.end(), [&](const auto &q) {
            return q->file == p->file && q->number == p->number;
        });
        if (!duplicate) pages.push_back(std::move(p));
    }
    PageTable table;
    std::map<std::pair<int, uint32_t>, Page *> model;
    auto agree = [&] {
        ASSERT_EQ(table.size(), model.size());
        for (const auto &p : pages) {
            auto it = model.find({p->file, p->number});
            EXPECT_EQ(table.Find(p->file, p->number), it == model.end() ? nullptr : it->second);
        }
    };
    for (int round = 0; round < 3; ++round) {
        std::shuffle(pages.begin(), pages.end(), random);
        for (const auto &p : pages) {
            if (model.count({p->file, p->number}) == 0) {
                table.Insert(p.get());
                model[{p->file, p->number}] = p.get();
            }
        }
        agree();
        std::shuffle(pages.begin(), pages.end(), random);
        for (size_t i = 0; i < pages.size() * 2 / 3; ++i) {
            table.Erase(pages[i].get());
            model.erase({pages[i]->file, pages[i]->number});
        }
        agree();
    }
}

TEST(PageKeyTable, KeepsOneValuePerPageOfEachFile) {
    PageKeyTable<uint32_t> table;
    EXPECT_EQ(table.Find(kIsd, 7), nullptr);  // empty, nothing allocated
    table.Put(kIsd, 7, 1);
    table.Put(kIsl, 7, 2);  // the same number in another file is another page
    table.Put(kIsd, 7, 3);  // replaces
    ASSERT_EQ(table.size(), 2u);
    ASSERT_NE(table.Find(kIsd, 7), nullptr);
    EXPECT_EQ(*table.Find(kIsd, 7), 3u);
    EXPECT_EQ(*table.Find(kIsl, 7), 2u);
    EXPECT_EQ(table.Find(kIsf, 7), nullptr);
    // The extremes of a page number are keys like any other.
    table.Put(kIsd, 0, 4);
    table.Put(kIsl, UINT32_MAX, 5);
    EXPECT_EQ(*table.Find(kIsd, 0), 4u);
    EXPECT_EQ(*table.Find(kIsl, UINT32_MAX), 5u);
    table.Erase(kIsd, 7);
    EXPECT_EQ(table.Find(kIsd, 7), nullptr);
    EXPECT_EQ(*table.Find(kIsl, 7), 2u);
    table.Clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.Find(kIsl, 7), nullptr);
    table.Put(kIsl, 7, 6);  // usable again after Clear
    EXPECT_EQ(*table.Find(kIsl, 7), 6u);
}

}  // namespace
}  // namespace vbis::test
