// Byte sizes the tests write their files and parts in.
#pragma once

#include <cstdint>

namespace quenta::test {

inline constexpr std::int64_t MiB = std::int64_t{1} << 20;

}  // namespace quenta::test
