// One walk of the whole tree, depth first and left to right, for the callers
// that look at every page: verify, stat and salvage. The walk reads each
// page, hands it to a visitor with the range of keys it may hold, and goes
// on to the children of a branch with the ranges their separators give.
#pragma once

#include <cstdint>
#include <string>

#include "format/node.h"
#include "util/status.h"

namespace vbis {

// A page of the tree and the keys it may hold: from *low (none below, if
// null) up to but not including *high (none above, if null). Level 0 is a
// leaf in .isd, a higher level a branch in .isl. `generation` is the one the
// reference to the page names (0 where references name none).
struct PageRange {
    uint32_t level = 0;
    uint32_t number = 0;
    uint64_t generation = 0;
    const std::string *low = nullptr;
    const std::string *high = nullptr;

    bool Holds(std::string_view key) const {
        return (low == nullptr || !(key < *low)) && (high == nullptr || key < *high);
    }
};

class TreeVisitor {
  public:
    virtual ~TreeVisitor() = default;

    // A page that did not read (`why`, Corrupt), or that the walk met a
    // second time when it keeps track of the pages seen. Returning `why` ends
    // the walk with it; returning OK goes on without the page.
    virtual Status Skip(const PageRange &, Status why) { return why; }
    // A page read and checked as a tree page; whether its keys lie in the
    // range is the visitor's to check. An error ends the walk.
    virtual Status Visit(const PageRange &page, const Node &node) = 0;
};

}  // namespace vbis
