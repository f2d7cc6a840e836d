// Fuzzes the Final Cut Pro 7 XML parser (and the name normalisers behind it) with
// arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "conform/edit_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const quenta::conform::FileNames got = quenta::conform::fcp7xml::Parse(in);
  // A failed document gives no names; every name is one path element.
  if (got.Err != nullptr && !got.Names.empty()) std::abort();
  for (const std::string& name : got.Names) {
    if (name != "/" && name.find('/') != std::string::npos) std::abort();
  }
  return 0;
}
