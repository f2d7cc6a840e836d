// The confinement of the proxy-script helper: resource limits and a seccomp
// filter that leave it its two pipe ends, memory, clocks and exit.
#pragma once

#include <chrono>
#include <string>

namespace quenta::pac_helper {

// The engine's heap is capped separately (pac_engine); this bounds the whole
// process, engine, stacks and libraries included.
inline constexpr unsigned long kAddressSpaceLimit = 256ul << 20;

// Limits the process for good: address space, CPU seconds (the budget
// rounded up, plus one), no core dump, no new descriptor, no file growth;
// then a seccomp filter that kills the process on any system call but
// reading descriptor 0, writing descriptor 1, managing non-executable
// memory, reading clocks, futex and exit. Call it after everything that
// needs files (time zone, allocator set-up). Returns the empty text, or why
// the confinement could not be set up.
std::string ApplySandbox(std::chrono::milliseconds budget);

}  // namespace quenta::pac_helper
