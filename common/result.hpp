#pragma once
// Debian: libexpected-dev; CMake: find_package(tl-expected) -> tl::expected
#include <tl/expected.hpp>

#include <string>
#include <utility>

// The outcome of an operation: its value, or a message saying what went wrong.
template <typename T> using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}
