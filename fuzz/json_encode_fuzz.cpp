// Fuzzes the JSON encoder with lists of Records built from the input: the text must be well-formed
// UTF-8 and compact, valid JSON with nothing raw that the output line forbids, and must read back
// as the input with each invalid byte as U+FFFD (through a reader of the fuzzer's own, and through
// the project's decoder for Records of texts).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "platform/json/json_decode.h"
#include "platform/json/json_encode.h"

namespace {

using census::fuzz::Fail;
using census::fuzz::JsonValue;
using census::fuzz::ReplaceInvalid;
using census::json::Object;
using census::json::ObjectList;
using census::json::Scalar;

// No raw control byte, no raw < > &, no raw U+2028 or U+2029, and no white space outside texts.
void CheckRawBytes(const std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) Fail("raw control byte in the output", text);
    if (b == '<' || b == '>' || b == '&') Fail("raw < > or & in the output", text);
    if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      Fail("raw U+2028 or U+2029 in the output", text);
    }
    if (in_string) {
      if (b == '\\') {
        ++i;
      } else if (b == '"') {
        in_string = false;
      }
    } else if (b == '"') {
      in_string = true;
    } else if (b == ' ') {
      Fail("white space outside a text", text);
    }
  }
}

void CheckReadsBack(const ObjectList& list, const std::string& text) {
  const std::optional<JsonValue> parsed = census::fuzz::ParseJson(text);
  if (!parsed) Fail("the output is not valid JSON", text);
  if (parsed->kind != JsonValue::Kind::kArray || parsed->items.size() != list->size())
    Fail("the output is not an array of one object per Record", text);
  for (size_t r = 0; r < list->size(); ++r) {
    const Object& record = (*list)[r];
    const JsonValue& object = parsed->items[r];
    if (object.kind != JsonValue::Kind::kObject || object.items.size() != record.size())
      Fail("an object does not hold one member per entry", text);
    size_t m = 0;
    for (const auto& [key, value] : record) {
      const std::string& name = object.names[m];
      const JsonValue& member = object.items[m++];
      if (name != ReplaceInvalid(key)) Fail("a key does not read back, or is out of order", text);
      if (const auto* s = std::get_if<std::string>(&value)) {
        if (member.kind != JsonValue::Kind::kString || member.text != ReplaceInvalid(*s))
          Fail("a text value does not read back", text);
      } else if (const auto* n = std::get_if<int64_t>(&value)) {
        if (member.kind != JsonValue::Kind::kNumber || member.text != std::to_string(*n))
          Fail("an integer does not read back", text);
      } else {
        const auto want = std::get<bool>(value) ? JsonValue::Kind::kTrue : JsonValue::Kind::kFalse;
        if (member.kind != want) Fail("a boolean does not read back", text);
      }
    }
  }
}

// The text entries of a Record, encoded alone, decode with the project's decoder to the same
// texts; keys that become equal after replacement keep the value of the last in byte order.
void CheckProjectDecoder(const Object& record) {
  Object texts;
  std::map<std::string, std::string> expected;
  for (const auto& [key, value] : record) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      texts.emplace(key, *s);
      expected[ReplaceInvalid(key)] = ReplaceInvalid(*s);
    }
  }
  census::json::Encoded encoded = census::json::Encode(std::vector<Object>{texts});
  const std::string object = encoded.text.substr(1, encoded.text.size() - 2);  // drop [ and ]
  std::optional<std::map<std::string, std::string>> decoded;
  if (census::MaybeError err = census::json::DecodeStringMap(object, decoded))
    Fail("the project's decoder refuses the encoder's object", object + "\n" + err->message);
  if (!decoded || *decoded != expected) Fail("the project's decoder reads other texts", object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
    census::json::Encoded encoded = census::json::Encode(std::nullopt);
    if (encoded.err || encoded.text != "null") Fail("an absent list is not null", encoded.text);
  }
  std::vector<Object> records(input.ConsumeIntegralInRange<size_t>(0, 4));
  for (Object& record : records) {
    const int entries = input.ConsumeIntegralInRange<int>(0, 8);
    for (int e = 0; e < entries; ++e) {
      std::string key = input.ConsumeRandomLengthString(64);
      Scalar value;
      switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: value = input.ConsumeIntegral<int64_t>(); break;
        case 1: value = input.ConsumeBool(); break;
        default: value = input.ConsumeRandomLengthString(512); break;
      }
      record.insert_or_assign(std::move(key), std::move(value));
    }
  }
  const ObjectList list = std::move(records);
  census::json::Encoded encoded = census::json::Encode(list);
  if (encoded.err) Fail("the encoder failed", encoded.err->message);
  if (!census::fuzz::IsWellFormedUtf8(encoded.text)) Fail("the output is not UTF-8", encoded.text);
  CheckRawBytes(encoded.text);
  CheckReadsBack(list, encoded.text);
  for (const Object& record : *list) CheckProjectDecoder(record);
  return 0;
}
