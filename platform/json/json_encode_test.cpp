// The JSON encoder's byte rules: escaping of text, invalid UTF-8, key order, value kinds and
// the absent and empty lists.
#include "platform/json/json_encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "platform/utf8/utf8.h"

namespace census::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string EncodeOk(const ObjectList& list) {
  Encoded e = Encode(list);
  EXPECT_FALSE(e.err.has_value()) << e.err->message;
  return e.text;
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;  // without the surrounding quotation marks
};

TEST(JsonAppendString, EscapesEachKindOfByte) {
  const StringCase cases[] = {
      {"empty", "", ""},
      {"plain ascii copied", "abc XYZ 019 ~!#$%'()*+,-./:;=?@[]^_`{|}\x7F",
       "abc XYZ 019 ~!#$%'()*+,-./:;=?@[]^_`{|}\x7F"},
      {"quotation mark", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return at the end", "rack1\r", "rack1\\r"},
      {"tab", "\t", "\\t"},
      {"nul", std::string(1, '\0'), "\\u0000"},
      {"backspace has no one-letter escape", "\b", "\\u0008"},
      {"form feed has no one-letter escape", "\f", "\\u000c"},
      {"escape byte in lower-case hex", "\x1B[0m", "\\u001b[0m"},
      {"unit separator", "\x1F", "\\u001f"},
      {"vertical tab", "\v", "\\u000b"},
      {"less-than, greater-than, ampersand", "<a href=\"x\">&</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"solidus and DEL copied", "/\x7F", "/\x7F"},
      {"accented letter copied", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte sequence copied", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"neighbours of the separators copied", "\xE2\x80\xA7\xE2\x80\xAA",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"lone 0xFF", "\xFF", "\\ufffd"},
      {"lone continuation bytes, each replaced", "a\x80\xBF" "b", "a\\ufffd\\ufffdb"},
      {"cut short by a letter", "\xE2\x82" "A", "\\ufffd\\ufffdA"},
      {"cut short by the end", "x\xE2\x82", "x\\ufffd\\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong slash", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"well-formed U+FFFD copied", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"invalid byte before a valid sequence", "\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},
      {"lead byte at the very end", "ab\xC3", "ab\\ufffd"},
      {"valid run then a cut sequence", "\xC3\xA9\xE2\x82\xAC\xE2\x82",
       "\xC3\xA9\xE2\x82\xAC\\ufffd\\ufffd"},
      {"lowest three-byte sequence copied", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"three-byte overlong", "\xE0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"last code point before the surrogates copied", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"lowest four-byte sequence copied", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"escapes between plain runs", "ab\ncd\"ef", "ab\\ncd\\\"ef"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.name;
  }
}

// Each kind of byte or sequence that is not copied as it is (or is, but not by the bulk copy), and
// what it becomes.
const std::pair<std::string, std::string> kSpecials[] = {
    {"\"", "\\\""},
    {"\\", "\\\\"},
    {"<", "\\u003c"},
    {">", "\\u003e"},
    {"&", "\\u0026"},
    {"\x01", "\\u0001"},
    {"\x1F", "\\u001f"},
    {"\n", "\\n"},
    {"\xFF", "\\ufffd"},
    {"\xE2\x80\xA8", "\\u2028"},
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

TEST(JsonAppendString, FindsEachSpecialByteAtEveryOffset) {
  // Long enough that the byte falls in a bulk-scanned block, in the tail, and on their border.
  const auto& specials = kSpecials;
  for (const auto& [in, out] : specials) {
    for (size_t pos = 0; pos <= 40; ++pos) {
      const std::string before(pos, 'a'), after(40 - pos, '~');
      ASSERT_EQ(Quoted(before + in + after), "\"" + before + out + after + "\"")
          << out << " at " << pos;
    }
  }
}

TEST(JsonAppendString, LongMixedTextComesOutWhole) {
  // Many times the writer's staging buffer, with special bytes and sequences at every distance
  // from each other, so that they fall on every border of the sixteen-byte steps and of the
  // buffer, and sequences start near the end of a step.
  std::string in, out;
  uint32_t state = 12345;
  const auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  while (in.size() < 200000) {
    const std::string plain(next(40), static_cast<char>('a' + next(26)));
    const auto& [special_in, special_out] = kSpecials[next(std::size(kSpecials))];
    in += plain + special_in;
    out += plain + special_out;
  }
  // A sequence cut short by the end of the text: each of its bytes begins none.
  in += "\xE2\x80";
  out += "\\ufffd\\ufffd";
  EXPECT_EQ(Quoted(in), "\"" + out + "\"");
}

TEST(JsonAppendString, DensestEscapesMeetTheStagingBufferEndAtEveryDistance) {
  // Six output bytes for every input byte, the most a step can write, starting at each distance
  // from the staging buffer's end; a step given too little room writes past the buffer (which
  // the sanitizer build reports) or loses bytes at the flush.
  const std::string escapes(1500, '\x01');
  std::string escaped;
  for (size_t k = 0; k < escapes.size(); ++k) escaped += "\\u0001";
  for (size_t pos = 0; pos < 128; ++pos) {
    const std::string before(pos, 'a');
    ASSERT_EQ(Quoted(before + escapes + "<"), "\"" + before + escaped + "\\u003c\"") << pos;
  }
}

TEST(JsonAppendString, AppendsToWhatIsThere) {
  std::string out = "prefix:";
  AppendString(out, "<");
  EXPECT_EQ(out, "prefix:\"\\u003c\"");
}

TEST(JsonAppendString, EveryControlByteUsesLowerCaseHex) {
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\n' || b == '\r' || b == '\t') continue;
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", b);
    EXPECT_EQ(Quoted(std::string(1, static_cast<char>(b))), expected) << b;
  }
}

TEST(JsonAppendString, OutputIsAlwaysValidUtf8) {
  // Every two-byte combination: whatever the input, the text written is well-formed.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0x70; b < 0xC8; ++b) {
      const char bytes[] = {static_cast<char>(a), static_cast<char>(b), '\xE2', '\x80'};
      std::string out = Quoted(std::string_view(bytes, sizeof bytes));
      ASSERT_TRUE(utf8::IsValid(out)) << a << " " << b;
    }
  }
}

struct ListCase {
  const char* name;
  ObjectList list;
  std::string text;
};

TEST(JsonEncode, Lists) {
  const ListCase cases[] = {
      {"absent list", std::nullopt, "null"},
      {"empty list", std::vector<Object>{}, "[]"},
      {"one empty object", std::vector<Object>{{}}, "[{}]"},
      {"two empty objects", std::vector<Object>{{}, {}}, "[{},{}]"},
      {"objects stay in list order",
       std::vector<Object>{{{"id", std::string("b")}}, {{"id", std::string("a")}}},
       R"([{"id":"b"},{"id":"a"}])"},
      {"counts, booleans and digit text",
       std::vector<Object>{{{"a", int64_t{0}}, {"b", int64_t{3}}, {"c", true}, {"d", false},
                            {"e", std::string("42")}}},
       R"([{"a":0,"b":3,"c":true,"d":false,"e":"42"}])"},
      {"integer extremes",
       std::vector<Object>{{{"max", std::numeric_limits<int64_t>::max()},
                            {"min", std::numeric_limits<int64_t>::min()},
                            {"neg", int64_t{-7}}}},
       R"([{"max":9223372036854775807,"min":-9223372036854775808,"neg":-7}])"},
      {"escaped keys and values",
       std::vector<Object>{{{"a&b", std::string("x<y>")}}},
       R"([{"a\u0026b":"x\u003cy\u003e"}])"},
      {"empty key and empty value", std::vector<Object>{{{"", std::string("")}}},
       R"([{"":""}])"},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(EncodeOk(c.list), c.text) << c.name;
  }
}

TEST(JsonEncode, KeysInUnsignedByteOrderOfTheUnescapedKey) {
  Object object;
  // Inserted in an order unlike the written one.
  for (const char* key : {"strategy_class", "\xC3\xA9t\xC3\xA9", "id", "durable_writes", "z",
                          "_under", "Zcap", "<lt", "Acap", "dc1", "dc", "durable", "~"}) {
    object[key] = std::string("v");
  }
  EXPECT_EQ(EncodeOk(std::vector<Object>{object}),
            "[{\"\\u003clt\":\"v\",\"Acap\":\"v\",\"Zcap\":\"v\",\"_under\":\"v\",\"dc\":\"v\","
            "\"dc1\":\"v\",\"durable\":\"v\",\"durable_writes\":\"v\",\"id\":\"v\","
            "\"strategy_class\":\"v\",\"z\":\"v\",\"~\":\"v\",\"\xC3\xA9t\xC3\xA9\":\"v\"}]");
}

TEST(JsonEncode, NodeStatusRecordKeyOrder) {
  Object record;
  record["rack"] = std::string("rack1\r");
  record["nodes_up"] = int64_t{3};
  record["nodes_down"] = int64_t{0};
  record["id"] = std::string("Test Cluster");
  record["heap_max_mb"] = std::string("1024.00");
  record["datacenter"] = std::string("dc1");
  record["compaction_throughput_mb"] = std::string("16");
  EXPECT_EQ(EncodeOk(std::vector<Object>{record}),
            R"([{"compaction_throughput_mb":"16","datacenter":"dc1","heap_max_mb":"1024.00",)"
            R"("id":"Test Cluster","nodes_down":0,"nodes_up":3,"rack":"rack1\r"}])");
}

TEST(JsonEncode, LongListsWhateverTheirFirstObjects) {
  // The output is given its room from the first objects of a list; lists whose later objects
  // are far longer, or shorter, must still come out whole and in order.
  const auto object_with = [](size_t text_size, int64_t n) {
    return Object{{"n", n}, {"text", std::string(text_size, '<')}};
  };
  const auto written = [](const Object& object) {
    const std::string one = Encode(std::vector<Object>{object}).text;
    return one.substr(1, one.size() - 2);  // without the list's brackets
  };
  const std::vector<std::pair<const char*, std::vector<size_t>>> shapes = {
      {"sixteen alike", std::vector<size_t>(16, 10)},
      {"seventeen alike", std::vector<size_t>(17, 10)},
      {"short then long", [] {
         std::vector<size_t> sizes(16, 0);
         sizes.insert(sizes.end(), 40, 5000);
         return sizes;
       }()},
      {"long then short", [] {
         std::vector<size_t> sizes(16, 5000);
         sizes.insert(sizes.end(), 400, 1);
         return sizes;
       }()},
  };
  for (const auto& [name, sizes] : shapes) {
    std::vector<Object> list;
    std::string expected = "[";
    for (size_t k = 0; k < sizes.size(); ++k) {
      list.push_back(object_with(sizes[k], static_cast<int64_t>(k)));
      if (k != 0) expected += ",";
      expected += written(list.back());
    }
    expected += "]";
    EXPECT_EQ(EncodeOk(list), expected) << name;
  }
}

TEST(JsonEncode, LargeTextIsCopiedWhole) {
  std::string big(1 << 20, 'x');
  big[12345] = '\n';
  big[big.size() - 1] = '\xFF';
  std::string expected = "[{\"k\":\"" + big.substr(0, 12345) + "\\n" +
                         big.substr(12346, big.size() - 12347) + "\\ufffd\"}]";
  EXPECT_EQ(EncodeOk(std::vector<Object>{{{"k", big}}}), expected);
}

}  // namespace
}  // namespace census::json
