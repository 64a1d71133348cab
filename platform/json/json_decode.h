// Decoding of a JSON text that holds an object of string members into a map from text to text, as
// the keyspace plugin needs for a keyspace's replication options.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace census::json {

// Decodes `text`, which must hold exactly one JSON value (RFC 8259) with only JSON white space
// (space, tab, line feed, carriage return) around it:
//  - null sets `out` to nullopt;
//  - an object sets `out` to a map of its members: a string member gives its text, a null member
//    the empty text; a duplicated name keeps its last value;
//  - anything else (another top-level value, a member value that is a number, true, false, an
//    object or an array, any grammar error) is an error, and `out` is left as it was.
// Strings are unescaped; a \u escape of a surrogate that is not half of a high-low pair gives
// U+FFFD, and every byte that is not part of well-formed UTF-8 gives U+FFFD.
// Runs in one pass over the text without recursion.
MaybeError DecodeStringMap(std::string_view text,
                           std::optional<std::map<std::string, std::string>>& out);

}  // namespace census::json
