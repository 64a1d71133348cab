// Quoting a text the way Go's %q verb does: between double quotation marks, with backslash escapes
// for the quotation mark, the backslash, unprintable characters and bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace census::cql {

std::string QuoteGo(std::string_view text);

}  // namespace census::cql
