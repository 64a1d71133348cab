// Picks the maximum heap, the data centre and the rack out of the node tool's "info" output.
#include "plugins/cassandra/ring-census/nodetool_info.h"

#include <string>
#include <utility>

namespace ring_census {
namespace {

struct InfoValue {
  const char* key;
  const char* pattern;
};

// Searched in this order, each over the whole text; the one group is the value.
constexpr InfoValue kInfoValues[] = {
    {"heap_max_mb", R"((?m)Heap Memory \(MB\)[\s]+:[\s]+[0-9\.-]+ \/ ([0-9\.-]+))"},
    {"datacenter", R"((?m)Data Center[\s]+:[\s]+(.*)$)"},
    {"rack", R"((?m)Rack[\s]+:[\s]+(.*)$)"},
};

}  // namespace

void addNodetoolInfoValues(std::string_view nodetoolInfo, external_plugin_utils::Record& result) {
  for (const InfoValue& value : kInfoValues) {
    external_plugin_utils::Match match =
        external_plugin_utils::GetFirstMatch(nodetoolInfo, value.pattern);
    if (!match.empty()) result[value.key] = std::move(match[1]);
  }
}

}  // namespace ring_census
