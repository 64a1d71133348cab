// Fuzzes the JSON decoder of replication options against the fuzzer's own strict reader: the decoder
// accepts exactly the texts that hold null or one object of string and null members, gives the
// same map (the last of a repeated name wins, a null member is the empty text), leaves the caller's
// map alone on an error, and gives only well-formed UTF-8.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/json/json_decode.h"

namespace {

using census::fuzz::Fail;
using census::fuzz::JsonValue;
using StringMap = std::map<std::string, std::string>;

// What the decoder must make of `text`: nullopt when it must refuse it; otherwise the map, itself
// nullopt for the text null.
std::optional<std::optional<StringMap>> Expected(std::string_view text) {
  const std::optional<JsonValue> value = census::fuzz::ParseJson(text);
  if (!value) return std::nullopt;
  if (value->kind == JsonValue::Kind::kNull) return std::optional<StringMap>();
  if (value->kind != JsonValue::Kind::kObject) return std::nullopt;
  StringMap map;
  for (size_t i = 0; i < value->items.size(); ++i) {
    const JsonValue& member = value->items[i];
    if (member.kind == JsonValue::Kind::kString) {
      map[value->names[i]] = member.text;
    } else if (member.kind == JsonValue::Kind::kNull) {
      map[value->names[i]] = "";
    } else {
      return std::nullopt;
    }
  }
  return std::optional<StringMap>(std::move(map));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const StringMap sentinel{{"left", "as it was"}};
  std::optional<StringMap> out = sentinel;
  const census::MaybeError err = census::json::DecodeStringMap(text, out);
  const auto expected = Expected(text);

  if (!expected) {
    if (!err) Fail("the decoder accepted a text it must refuse", text);
    if (out != sentinel) Fail("a refused text changed the caller's map", text);
    return 0;
  }
  if (err) Fail("the decoder refused a text it must accept", std::string(text) + "\n" + err->message);
  if (out != *expected) Fail("the decoder read another map", text);
  if (out) {
    for (const auto& [name, value] : *out) {
      if (!census::fuzz::IsWellFormedUtf8(name) || !census::fuzz::IsWellFormedUtf8(value))
        Fail("a decoded text is not well-formed UTF-8", text);
    }
  }
  return 0;
}
