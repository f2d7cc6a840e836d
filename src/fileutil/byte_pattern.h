// The options of the RE2 patterns that work on names byte for byte: names
// may hold any byte, valid UTF-8 or not, and every character the patterns
// name is ASCII.
#pragma once

#include <re2/re2.h>

namespace quenta::fileutil {

inline RE2::Options BytePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace quenta::fileutil
