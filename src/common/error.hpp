// Errors as values: every fallible operation returns Result<T>, whose error carries the text
// that log lines print.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zelk {

struct Error {
  std::string text;
  // For a JSON value that does not fit its field: the field's path with list positions and what
  // was wrong, e.g. `device[17].room: cannot decode string into int32`; empty otherwise. Carried
  // beside the text, which stays as callers and logs know it.
  std::string located;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& what() const noexcept { return text; }
  bool operator==(const Error& o) const { return text == o.text; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace zelk
