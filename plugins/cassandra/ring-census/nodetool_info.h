// The values that the node status plugin reads from the node tool's "info" output: the maximum
// heap, the data centre and the rack.
#pragma once

#include <string_view>

#include "external_plugin_utils/helpers.h"

namespace ring_census {

// Adds "heap_max_mb", "datacenter" and "rack" to `result`, each as the text its pattern captures
// and only when that pattern matches `nodetoolInfo`.
void addNodetoolInfoValues(std::string_view nodetoolInfo, external_plugin_utils::Record& result);

}  // namespace ring_census
