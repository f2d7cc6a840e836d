// Fuzzes the EDL parser with arbitrary edit lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "conform/edit_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const quenta::conform::FileNames got = quenta::conform::edl::Parse(in);
  for (const std::string& name : got.Names) {
    // Colons never survive in a value, and no value outgrows its line.
    if (name.find(':') != std::string::npos || name.size() > quenta::conform::edl::kMaxLineBytes) std::abort();
  }
  return 0;
}
