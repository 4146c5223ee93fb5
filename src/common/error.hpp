// Errors as values: every fallible operation returns Result<T>, whose error carries the text
// that log lines print.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zelk {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& what() const noexcept { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace zelk
