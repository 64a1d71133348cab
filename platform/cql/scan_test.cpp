// Tests of the scan rules: which column types fit which targets, and the value each gets.
#include "platform/cql/scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/cql/test_peer.h"

namespace census::cql {
namespace {

using testing::Bytes;
using testing::Null;
using testing::RowsBody;
using testing::TestColumn;

// Builds a Rows value by encoding the columns and cells with the test peer's RowsBody and decoding
// them with ParseResult. Each test therefore scans exactly what the client's own parser produces.
Rows MakeRows(const std::vector<TestColumn>& columns, const std::vector<std::vector<std::string>>& rows) {
  // The body of the frame, as a node would send it, decoded as the client decodes it.
  std::string frame = RowsBody(columns, rows);
  Parsed<Result> r = ParseResult(frame);
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void. A parse failure is recorded, and the test goes on with whatever rows the
  // failed parse left.
  EXPECT_FALSE(r.err) << r.err->message;
  return std::move(r.value.rows);
}

TEST(ScanRow, TextColumnsGiveTheirBytesAndNullGivesEmpty) {
  struct Case {
    uint16_t type;
    std::string value;  // as [bytes]
    std::string want;
  };
  // Each case gives the column type, the cell as encoded [bytes], and the string the target must
  // end up holding. The embedded zero byte and the 0xFF case check that the value is copied by its
  // length. The last two cases separate an empty value from a null; both must give "".
  for (const Case& c : std::vector<Case>{
           {kTypeVarchar, Bytes("dc1"), "dc1"},
           {kTypeText, Bytes(" padded \r\n"), " padded \r\n"},
           {kTypeAscii, Bytes("plain"), "plain"},
           {kTypeVarchar, Bytes(std::string("a\0b\xFF", 4)), std::string("a\0b\xFF", 4)},
           {kTypeVarchar, Bytes(""), ""},
           {kTypeVarchar, Null(), ""},
       }) {
    Rows rows = MakeRows({{"c", c.type}}, {{c.value}});
    // The target starts as "stale". An empty result then shows that the scan overwrote the target
    // rather than leaving it alone.
    std::string target = "stale";
    ScanTarget targets[] = {&target};
    ASSERT_FALSE(ScanRow(rows, 0, targets));
    EXPECT_EQ(target, c.want);
  }
}

TEST(ScanRow, BooleanIsDecidedByItsFirstByte) {
  struct Case {
    std::string value;
    bool want;
  };
  // Null and empty values give false. Otherwise only the first byte counts: "\0\x01" gives false
  // and "\x01\0" gives true, although each holds a nonzero byte.
  for (const Case& c : std::vector<Case>{
           {Null(), false},
           {Bytes(""), false},
           {Bytes(std::string(1, '\0')), false},
           {Bytes("\x01"), true},
           {Bytes("\x02"), true},
           {Bytes("\xFF"), true},
           {Bytes(std::string("\0\x01", 2)), false},
           {Bytes(std::string("\x01\0", 2)), true},
       }) {
    // Each case runs from both starting values. A false case that starts from true must still come
    // out false, which shows the value is written, not merged with the old one.
    for (bool before : {false, true}) {
      Rows rows = MakeRows({{"b", kTypeBoolean}}, {{c.value}});
      bool target = before;
      ScanTarget targets[] = {&target};
      ASSERT_FALSE(ScanRow(rows, 0, targets));
      EXPECT_EQ(target, c.want);
    }
  }
}

// Two rows are scanned into the same three targets. In the second row the nulls must reset cls to
// "" and durable to false; keeping row 0's "Simple" and true would fail.
TEST(ScanRow, EachRowOverwritesEveryTarget) {
  Rows rows = MakeRows({{"name", kTypeVarchar}, {"class", kTypeVarchar}, {"durable", kTypeBoolean}},
                       {{Bytes("ks1"), Bytes("Simple"), Bytes("\x01")}, {Bytes("ks2"), Null(), Null()}});
  std::string name, cls;
  bool durable = false;
  ScanTarget targets[] = {&name, &cls, &durable};
  ASSERT_FALSE(ScanRow(rows, 0, targets));
  EXPECT_EQ(name, "ks1");
  EXPECT_EQ(cls, "Simple");
  EXPECT_TRUE(durable);
  ASSERT_FALSE(ScanRow(rows, 1, targets));
  EXPECT_EQ(name, "ks2");
  EXPECT_EQ(cls, "");
  EXPECT_FALSE(durable);
}

TEST(ScanRow, RefusesAWrongCountOrATypeThatDoesNotFit) {
  std::string s1 = "s1", s2 = "s2";
  bool b = true;
  struct Case {
    std::vector<TestColumn> columns;
    std::vector<ScanTarget> targets;
    std::string error;
  };
  // The first two cases have the wrong count in each direction. The next two put a boolean column
  // into a string and a varchar into a bool. The last two use raw type codes; the type names in
  // the message are the names the scanner gives them.
  std::vector<Case> cases = {
      {{{"a", kTypeVarchar}, {"b", kTypeVarchar}}, {&s1}, "can't scan a row of 2 columns into 1 targets"},
      {{{"a", kTypeVarchar}}, {&s1, &s2}, "can't scan a row of 1 columns into 2 targets"},
      {{{"a", kTypeVarchar}, {"flag", kTypeBoolean}}, {&s1, &s2},
       "can't scan column flag of type boolean into a string target"},
      {{{"name", kTypeVarchar}}, {&b}, "can't scan column name of type varchar into a bool target"},
      {{{"n", 0x0009}}, {&s1}, "can't scan column n of type int into a string target"},
      {{{"blob", 0x0003}}, {&s1}, "can't scan column blob of type blob into a string target"},
  };
  // All cases share s1, s2 and b. A write by any refused scan would therefore also break the
  // checks of every later case.
  for (const Case& c : cases) {
    std::vector<std::string> row;
    // Every column gets the same one-byte cell so that MakeRows succeeds. Any failure then comes
    // from ScanRow's count or type check alone.
    for (size_t i = 0; i < c.columns.size(); ++i) row.push_back(Bytes("\x01"));
    Rows rows = MakeRows(c.columns, {row});
    MaybeError err = ScanRow(rows, 0, c.targets);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err->message, c.error);
    // A refused scan writes nothing.
    EXPECT_EQ(s1, "s1");
    EXPECT_EQ(s2, "s2");
    EXPECT_TRUE(b);
  }
}

}  // namespace
}  // namespace census::cql
