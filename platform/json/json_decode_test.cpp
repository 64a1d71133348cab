// Tests of the string-map JSON decoder: what each accepted text gives, and that every other text is
// refused without touching the caller's map.
#include "platform/json/json_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace census::json {
namespace {

using namespace std::string_literals;
using StringMap = std::map<std::string, std::string>;

struct Accepted {
  std::string text;
  std::optional<StringMap> want;
};

void ExpectDecodes(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(c.text));
    // Start from a map that is present and holds an entry, so both results show.
    std::optional<StringMap> out = StringMap{{"stale", "entry"}};
    const MaybeError err = DecodeStringMap(c.text, out);
    ASSERT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(out, c.want);
  }
}

void ExpectRefused(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(text));
    std::optional<StringMap> out = StringMap{{"kept", "as it was"}};
    const MaybeError err = DecodeStringMap(text, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->message.empty());
    EXPECT_EQ(out, (StringMap{{"kept", "as it was"}}));
  }
}

TEST(DecodeStringMap, NullAndObjects) {
  ExpectDecodes({
      {"null", std::nullopt},
      {"{}", StringMap{}},
      {R"({"dc1":"3"})", StringMap{{"dc1", "3"}}},
      {R"({"replication_factor":"1","DC2":"2","":"empty name"})",
       StringMap{{"replication_factor", "1"}, {"DC2", "2"}, {"", "empty name"}}},
      {R"({"dc1":null,"dc2":""})", StringMap{{"dc1", ""}, {"dc2", ""}}},
      // The last of duplicated names wins, also over a null.
      {R"({"dc1":"1","dc1":"2"})", StringMap{{"dc1", "2"}}},
      {R"({"dc1":"1","dc2":"x","dc1":null})", StringMap{{"dc1", ""}, {"dc2", "x"}}},
  });
}

TEST(DecodeStringMap, WhiteSpaceAroundAndInside) {
  ExpectDecodes({
      {" \t\r\nnull \t\r\n", std::nullopt},
      {"{} ", StringMap{}},
      {"{}\n", StringMap{}},
      {"\n{ \"a\" :\t\"b\" ,\r\n\"c\" : null }  ", StringMap{{"a", "b"}, {"c", ""}}},
      {"{ }", StringMap{}},
  });
}

TEST(DecodeStringMap, Escapes) {
  ExpectDecodes({
      {R"({"k":"\"\\\/\b\f\n\r\t"})", StringMap{{"k", "\"\\/\b\f\n\r\t"}}},
      {R"({"dc\u00e9":"\u00E9"})", StringMap{{"dc\xC3\xA9", "\xC3\xA9"}}},
      {R"({"k":"\u0041\u20ac\uFFFD"})", StringMap{{"k", "A\xE2\x82\xAC\xEF\xBF\xBD"}}},
      {R"({"k":"a\u0000b"})", StringMap{{"k", "a\0b"s}}},
      {R"({"k":"\ud83d\ude00"})", StringMap{{"k", "\xF0\x9F\x98\x80"}}},
      {R"({"\uD83D\uDE00":"x"})", StringMap{{"\xF0\x9F\x98\x80", "x"}}},
  });
}

TEST(DecodeStringMap, LoneSurrogatesGiveReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  ExpectDecodes({
      {R"({"k":"\ud800"})", StringMap{{"k", fffd}}},
      {R"({"k":"\udc00"})", StringMap{{"k", fffd}}},
      // The escape after a lone surrogate is read on its own.
      {R"({"k":"\ud800\u0041"})", StringMap{{"k", fffd + "A"}}},
      {R"({"k":"\ud800\n"})", StringMap{{"k", fffd + "\n"}}},
      {R"({"k":"\ud800\ud800"})", StringMap{{"k", fffd + fffd}}},
      {R"({"k":"\udc00\ud800"})", StringMap{{"k", fffd + fffd}}},
      {R"({"k":"\ud800\ud83d\ude00"})", StringMap{{"k", fffd + "\xF0\x9F\x98\x80"}}},
      {R"({"k":"\ud800x"})", StringMap{{"k", fffd + "x"}}},
      {R"({"k":"x\ud800"})", StringMap{{"k", "x" + fffd}}},
  });
}

TEST(DecodeStringMap, InvalidUtf8GivesOneReplacementPerByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  ExpectDecodes({
      {"{\"k\":\"x\xFFy\"}", StringMap{{"k", "x" + fffd + "y"}}},
      {"{\"\xFF\":\"v\"}", StringMap{{fffd, "v"}}},
      {"{\"k\":\"\xE2\x82"
       "A\"}",
       StringMap{{"k", fffd + fffd + "A"}}},
      {"{\"k\":\"\xED\xA0\x80\"}", StringMap{{"k", fffd + fffd + fffd}}},
      {"{\"k\":\"\xC0\xAF\"}", StringMap{{"k", fffd + fffd}}},
      {"{\"k\":\"\xE2\x82\"}", StringMap{{"k", fffd + fffd}}},
      // Well-formed sequences and DEL stand unchanged.
      {"{\"k\":\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F\"}",
       StringMap{{"k", "\xC3\xA9\xF0\x9F\x98\x80" + fffd + "\x7F"}}},
  });
}

TEST(DecodeStringMap, RefusesOtherTopLevelValues) {
  ExpectRefused({"", " ", " \t\r\n", "[]", "[{}]", R"("a string")", "3", "-1", "0.5", "true",
                 "false", "Null", "nul", "nullx", "\xEF\xBB\xBF{}", "\xEF\xBB\xBFnull", "\f{}",
                 "\0{}"s, "x"});
}

TEST(DecodeStringMap, RefusesMemberValuesThatAreNotStringsOrNull) {
  ExpectRefused({R"({"dc1":3})", R"({"dc1":-3})", R"({"dc1":3.5e2})", R"({"dc1":true})",
                 R"({"dc1":false})", R"({"dc1":{}})", R"({"dc1":{"a":"b"}})", R"({"dc1":[]})",
                 R"({"dc1":["3"]})", R"({"dc1":"3","dc2":3})", R"({"dc1":nul})", R"({"dc1":nullx})",
                 R"({"dc1":undefined})", R"({"dc1":})"});
}

TEST(DecodeStringMap, RefusesGrammarErrors) {
  ExpectRefused({
      // Raw control bytes in names and values.
      "{\"k\":\"a\nb\"}",
      "{\"k\":\"\x01\"}",
      "{\"k\":\"\x1F\"}",
      "{\"k\":\"\t\"}",
      "{\"k\":\"\0\"}"s,
      "{\"a\rb\":\"v\"}",
      // Escapes JSON does not define, and cut-short \u escapes.
      R"({"k":"\x41"})",
      R"({"k":"\a"})",
      R"({"k":"\'"})",
      R"({"k":"\U0041"})",
      R"({"k":"\u12"})",
      R"({"k":"\u12g4"})",
      R"({"k":"\ud800\u12"})",
      R"({"k":"\)",
      R"({"k":"\u)",
      // Single quotes, bare names.
      "{'k':'v'}",
      R"({"k":'v'})",
      R"({k:"v"})",
      R"({1:"v"})",
      // Commas, colons, braces.
      R"({"k":"v",})",
      R"({,})",
      R"({,"k":"v"})",
      R"({"k":"v",,"l":"w"})",
      R"({"k" "v"})",
      R"({"k":"v" "l":"w"})",
      R"({"k"="v"})",
      R"({"k"})",
      R"({"k":)",
      R"({"k":"v")",
      R"({"k":"v)",
      R"({"k)",
      R"({)",
      R"(})",
      R"({"k":"v"]})",
      // Anything after the value but white space.
      "{}x",
      "{} {}",
      "{},",
      "null null",
      "{}\0"s,
      "{}\f",
      "{} \xEF\xBB\xBF",
      "{}}",
  });
}

// Nested values are refused where they start, so depth costs neither stack nor time.
TEST(DecodeStringMap, RefusesDeepNestingWithoutRecursing) {
  const size_t depth = 1'000'000;
  ExpectRefused({
      std::string(depth, '['),
      std::string(depth, '[') + std::string(depth, ']'),
      std::string(depth, '{'),
      R"({"a":)" + std::string(depth, '['),
      [&] {
        std::string s;
        for (size_t i = 0; i < depth / 8; ++i) s += R"({"a":)";
        return s;
      }(),
  });
}

// A long text is decoded in one pass: a quadratic decoder would not finish in the test's time.
TEST(DecodeStringMap, LongTexts) {
  std::string value;
  std::string text = R"({"k":")";
  for (int i = 0; i < 500'000; ++i) {
    text += R"(\u00e9x)";
    value += "\xC3\xA9x";
  }
  text += R"("})";
  std::string members = "{";
  StringMap many;
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) members += ",";
    members += "\"dc" + std::to_string(i) + "\":\"" + std::to_string(i % 7) + "\"";
    many["dc" + std::to_string(i)] = std::to_string(i % 7);
  }
  members += "}";
  ExpectDecodes({{text, StringMap{{"k", value}}}, {members, many}});
}

}  // namespace
}  // namespace census::json
