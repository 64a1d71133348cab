// The loop behind every whole write: the text goes out in pieces small enough for any system write
// call (Windows counts in 32 bits), each piece retried until it is taken, until all is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/common/error.h"

namespace census::console {

// The most that one write call is given, in units of the text (bytes or UTF-16 characters).
inline constexpr size_t kMaxWritePiece = size_t{1} << 30;

// What one write call did: how many units it took, or why it failed.
struct WriteStep {
  size_t written = 0;
  std::string failure;  // the system's message; empty on success
};

// Writes `size` units through `write_once(offset, count)`, which writes at most `count` units
// starting at `offset` (count is never above kMaxWritePiece). Returns why the write stopped short:
// the system's message, or "short write" after a call that took nothing; empty when all was written.
template <typename WriteOnce>
std::string WriteWholeFailure(size_t size, WriteOnce&& write_once) {
  size_t offset = 0;
  while (offset < size) {
    const size_t count = std::min(size - offset, kMaxWritePiece);
    WriteStep step = write_once(offset, count);
    if (!step.failure.empty()) return step.failure;
    if (step.written == 0) return "short write";
    offset += std::min(step.written, count);
  }
  return "";
}

// The same, with a failure as the error "write NAME: ...".
template <typename WriteOnce>
MaybeError WriteWhole(size_t size, const char* name, WriteOnce&& write_once) {
  std::string failure = WriteWholeFailure(size, write_once);
  if (failure.empty()) return std::nullopt;
  return MakeError(std::string("write ") + name + ": " + failure);
}

}  // namespace census::console
