// The error value shared by every facility: one message text, absent on success.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace census {

struct Error {
  std::string message;
};

// Absent (std::nullopt) means success.
using MaybeError = std::optional<Error>;

inline MaybeError MakeError(std::string message) { return Error{std::move(message)}; }

}  // namespace census
