// The fatal exit that every plugin hands its error values to.
#pragma once

#include "platform/common/error.h"

namespace external_plugin_utils {

// Nothing for an absent error; otherwise one fatal log line with msg "can't continue" and the
// field "error", then exit status 1.
void fatalIfErr(const census::MaybeError& err);

}  // namespace external_plugin_utils
