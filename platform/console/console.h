// Writes to the process's standard output and standard error: all bytes in one write, unchanged for
// pipes and files, and as UTF-16 characters where the stream is a Windows console.
#pragma once

#include <string_view>

#include "platform/common/error.h"

namespace census::console {

// Writes every byte of `bytes` (retrying short writes) and reports a failure as an error value. A
// reader that has gone away gives an error, never a signal that ends the process.
MaybeError WriteStdout(std::string_view bytes);
MaybeError WriteStderr(std::string_view bytes);

}  // namespace census::console
