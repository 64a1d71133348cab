// Parts of the process runner shared by the platform files: the quoted form of a name in error
// texts and the platform's rule for names that carry a directory part.
#pragma once

#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace census::process {

// The name between double quotes, with '"' and '\' preceded by a backslash and every character
// that cannot be printed (and every byte that is not valid UTF-8) written as a backslash escape.
std::string QuotedName(std::string_view name);

// "exec: " + the quoted name + ": " + reason, the form of every lookup failure.
Error ExecError(std::string_view name, std::string_view reason);

// True for a name that is taken as a path instead of being searched for on the search path.
// Implemented by each platform file.
bool HasDirectoryPart(std::string_view name);

}  // namespace census::process
