// How messages name a page: "P.isd: page 7".
#pragma once

#include <cstdint>
#include <string>

namespace vbis {

inline std::string PageRef(const std::string &path, uint32_t number) {
    return path + ": page " + std::to_string(number);
}

}  // namespace vbis
