// What the edit-list tests share: the checked-in lists under data/, parsing
// a text held in memory, and a stream that never ends.
#pragma once

#include <array>
#include <sstream>
#include <streambuf>
#include <string>

#include "conform/edit_list.h"

namespace quenta::conform::test {

inline std::string DataPath(const std::string& name) { return std::string(QUENTA_CONFORM_DATA_DIR) + "/" + name; }

template <class ParseFn>
FileNames ParseText(ParseFn parse, const std::string& text) {
  std::istringstream in(text);
  return parse(in);
}

// Repeats a pattern forever, as a device or a runaway producer would.
class EndlessBuffer final : public std::streambuf {
 public:
  explicit EndlessBuffer(std::string pattern) {
    while (block_.size() < 64 * 1024) block_ += pattern;
  }

 protected:
  int_type underflow() override {
    setg(block_.data(), block_.data(), block_.data() + block_.size());
    return traits_type::to_int_type(block_[0]);
  }

 private:
  std::string block_;
};

}  // namespace quenta::conform::test
