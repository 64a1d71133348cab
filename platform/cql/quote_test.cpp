// Tests of the Go-style quoting used for the authenticator's class name.
#include "platform/cql/quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace census::cql {
namespace {

TEST(QuoteGo, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"org.apache.cassandra.auth.PasswordAuthenticator",
            "\"org.apache.cassandra.auth.PasswordAuthenticator\""},
           {"", "\"\""},
           {"a b", "\"a b\""},
           {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
           {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
           {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
           {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                // U+FFFD itself is printable
           {"\xC2\xA0|\xC2\xAD|\xC2\x85", "\"\\u00a0|\\u00ad|\\u0085\""},  // no-break space, soft hyphen, NEL
           {"\xE2\x80\xA8\xEE\x80\x80", "\"\\u2028\\ue000\""},  // line separator, private use
           {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
           {"\xFF", "\"\\xff\""},
           {"a\xE2\x82z", "\"a\\xe2\\x82z\""},                  // a sequence cut short, byte by byte
           {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},              // an encoded surrogate
           {"\xC0\xAF", "\"\\xc0\\xaf\""},                      // an overlong form
       }) {
    EXPECT_EQ(QuoteGo(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace census::cql
