// Reference checks that the fuzzers hold the project's code to, written apart from that code: UTF-8
// well-formedness and replacement, and a strict JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace census::fuzz {

// [[noreturn]] report of a broken property: prints what and where, then aborts for libFuzzer.
[[noreturn]] void Fail(const char* what, std::string_view detail = {});

// RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// Length of the well-formed sequence at text[i], or 0 when the byte begins none.
size_t SequenceLength(std::string_view text, size_t i);

// Appends the UTF-8 form of a code point, written here apart from the project's own.
void AppendUtf8(std::string& out, uint32_t cp);

// The text with each byte that begins no well-formed sequence replaced by EF BF BD.
std::string ReplaceInvalid(std::string_view text);

struct JsonValue {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // the unescaped string, or the number as written
  std::vector<JsonValue> items;      // kArray, or kObject's member values
  std::vector<std::string> names;    // kObject's member names, in the order written
};

// Reads `text` as exactly one JSON value (RFC 8259) between optional white space (space, tab, line
// feed, carriage return). Strings are unescaped; a \u escape of a surrogate that is not half of a
// high-low pair gives U+FFFD, and each byte that is not part of well-formed UTF-8 inside a string
// gives U+FFFD. Nesting deeper than `max_depth` is refused. nullopt for any grammar error.
std::optional<JsonValue> ParseJson(std::string_view text, int max_depth = 64);

// Printable text for a failure message: bytes outside 0x20..0x7E as \xHH.
std::string Escaped(std::string_view bytes);

}  // namespace census::fuzz
