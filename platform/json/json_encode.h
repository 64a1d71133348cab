// Compact JSON text for lists of flat objects (text, 64-bit integer and boolean values), with
// keys in byte order and HTML-safe escaping of text; invalid UTF-8 bytes become \ufffd.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/common/error.h"

namespace census::json {

using Scalar = std::variant<std::string, int64_t, bool>;
// std::map orders keys as unsigned bytes (char_traits<char> compares like memcmp), which is the
// order the entries are written in.
using Object = std::map<std::string, Scalar>;
// std::nullopt is a list that was never filled; it encodes as null.
using ObjectList = std::optional<std::vector<Object>>;

struct Encoded {
  std::string text;
  MaybeError err;  // present only for a value with no JSON form; `text` is then empty
};

// The whole JSON text of `list`, built in memory, with no line feed of its own.
Encoded Encode(const ObjectList& list);

// Appends `text` as a JSON string: quotation marks around it, \" \\ \n \r \t, \u00XX for the
// other control bytes and for < > &, \u2028 and \u2029, and \ufffd for each byte that does not
// begin a well-formed UTF-8 sequence.
void AppendString(std::string& out, std::string_view text);

}  // namespace census::json
