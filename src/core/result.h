// Result<T>: a value beside an error, the return shape of every fallible
// operation. Unpack with structured bindings: auto [value, err] = f();
#pragma once

#include <utility>

#include "core/error.h"

namespace quenta::core {

template <class T>
struct Result {
  T value{};
  Err err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                     // NOLINT: implicit on purpose
  Result(Err e) : err(std::move(e)) {}                     // NOLINT: implicit on purpose
  Result(T v, Err e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err == nullptr; }
};

}  // namespace quenta::core
