// Text helpers of the transfer engine: case-insensitive search in a list of
// texts and the decimal size text of a byte count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenta::transfer {

// True when some element, lower-cased (ASCII and the common Unicode letters),
// contains search. search itself is used as given.
bool Contains(const std::vector<std::string>& list, std::string_view search);

// A byte count in decimal units: "999 B", "1.0 KB", "1.5 MB", ... "9.2 EB".
std::string Bytes(int64_t count);

}  // namespace quenta::transfer
