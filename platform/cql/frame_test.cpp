// Tests of the wire format: exact request bytes, decoding of every answer the client reads, and
// refusal of short, overlong and malformed bodies.
#include "platform/cql/frame.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace census::cql {
namespace {

// "01 00 0B" -> the three bytes; spaces and line breaks are ignored.
std::string Hex(std::string_view text) {
  // Accumulates the decoded bytes; the input must hold an even number of hex digits for every byte
  // to be emitted.
  std::string out;
  // -1 means no high half-byte is waiting; otherwise it holds the first digit of the current pair.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Letters map through toupper, so 'b' and 'B' both give 11.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      // For "0B" the pair is high 0 and v 11, which gives 0 * 16 + 11 = 11.
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Drops the fixed-size header (8 bytes, as the header arrays below show) and leaves the body that
// the Parse functions read.
std::string Body(const std::string& frame) { return frame.substr(kHeaderSize); }

const std::string kSelectKeyspaces =
    "SELECT keyspace_name, strategy_class, strategy_options, durable_writes FROM system.schema_keyspaces";

TEST(RequestEncoding, StartupCarriesOnlyTheCqlVersion) {
  // Header 01 00 00 01 is version 1, no flags, stream 0 and opcode STARTUP. The body length 0x16 =
  // 22 is a 2-byte map count, an 11-byte key with its 2-byte length, and a 5-byte value with its
  // 2-byte length: 2 + 13 + 7.
  EXPECT_EQ(EncodeFrame(0, Opcode::kStartup, StartupBody("3.0.5")),
            Hex("01 00 00 01 00 00 00 16 00 01"
                "00 0B 43 51 4C 5F 56 45 52 53 49 4F 4E"
                "00 05 33 2E 30 2E 35"));
}

TEST(RequestEncoding, OptionsHasAnEmptyBody) {
  // An empty body still yields a full header with length 0; the third byte carries stream 1.
  EXPECT_EQ(EncodeFrame(1, Opcode::kOptions, ""), Hex("01 00 01 05 00 00 00 00"));
}

TEST(RequestEncoding, PrepareCarriesTheStatementAsALongString) {
  const std::string query = "SELECT strategy_class FROM system.schema_keyspaces WHERE keyspace_name = ?";
  // A [long string] has a 4-byte length, so the body is 0x4A = 74 plus 4, which gives the 0x4E =
  // 78 in the header.
  ASSERT_EQ(query.size(), 74u);
  EXPECT_EQ(EncodeFrame(3, Opcode::kPrepare, PrepareBody(query)),
            Hex("01 00 03 09 00 00 00 4E 00 00 00 4A") + query);
  // The same rule for the longer statement: 0x63 = 99 bytes of text plus 4 gives 0x67 = 103.
  EXPECT_EQ(EncodeFrame(0, Opcode::kPrepare, PrepareBody(kSelectKeyspaces)),
            Hex("01 00 00 09 00 00 00 67 00 00 00 63") + kSelectKeyspaces);
}

TEST(RequestEncoding, ExecuteHasTheIdNoValuesAndTheConsistencyLast) {
  const std::string id = Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
  // The body is 22 bytes: a 2-byte id length (0x10), the 16-byte id, a 2-byte count of zero bound
  // values, and the 2-byte consistency, where QUORUM is 4.
  EXPECT_EQ(EncodeFrame(4, Opcode::kExecute, ExecuteBody(id, Consistency::kQuorum)),
            Hex("01 00 04 0A 00 00 00 16 00 10") + id + Hex("00 00 00 04"));
  // With no header, the body alone shows that ONE is written as 00 01.
  EXPECT_EQ(ExecuteBody("xy", Consistency::kOne), Hex("00 02 78 79 00 00 00 01"));
  // An empty id still gets its 2-byte length, and LOCAL_ONE is written as 0x0A.
  EXPECT_EQ(ExecuteBody("", Consistency::kLocalOne), Hex("00 00 00 00 00 0A"));
}

TEST(RequestEncoding, StreamIdIsOneSignedByte) {
  // The stream id sits at byte 2 of the header, and 127 is the largest positive value that fits.
  EXPECT_EQ(EncodeFrame(127, Opcode::kOptions, "")[2], '\x7F');
  // The stream byte 0xFF must decode to -1 because it is signed. The length is big-endian, so 00
  // 01 02 03 gives 0x00010203.
  uint8_t bytes[kHeaderSize] = {0x81, 0x02, 0xFF, 0x0C, 0x00, 0x01, 0x02, 0x03};
  FrameHeader h = DecodeHeader(bytes);
  EXPECT_EQ(h.version, 0x81);
  EXPECT_EQ(h.flags, 0x02);
  EXPECT_EQ(h.stream, -1);
  EXPECT_EQ(h.opcode, 0x0C);
  EXPECT_EQ(h.length, 0x00010203u);
  // DecodeHeader only reads the length; the largest 4-byte value comes back unchanged rather than
  // being refused here.
  uint8_t longest[kHeaderSize] = {0x81, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(DecodeHeader(longest).length, 0xFFFFFFFFu);
}

// The high bit 0x80 marks a response and the low bits give the version. Only 0x81 passes: 0x82 and
// 0x84 are other versions, and 0x01 and 0x00 lack the response bit.
TEST(ResponseVersion, OnlyAVersionOneResponsePasses) {
  struct Case {
    uint8_t version;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{
           {0x81, nullptr},
           {0x82, "the node answered with protocol version 2, expected 1"},
           {0x84, "the node answered with protocol version 4, expected 1"},
           {0x01, "frame from the node is not a response (version byte 0x01)"},
           {0x00, "frame from the node is not a response (version byte 0x00)"},
       }) {
    FrameHeader h;
    h.version = c.version;
    MaybeError err = CheckResponseVersion(h);
    if (c.error == nullptr) {
      // int{...} makes the stream print the byte as a number rather than as a character.
      EXPECT_FALSE(err) << int{c.version};
    } else {
      ASSERT_TRUE(err) << int{c.version};
      EXPECT_EQ(err->message, c.error);
    }
  }
}

TEST(ResponseDecoding, ReadyAndAuthenticate) {
  // A READY body must be empty, so a single byte is reported as left over after byte 0.
  EXPECT_FALSE(ParseReady(""));
  ASSERT_TRUE(ParseReady("x"));
  EXPECT_EQ(ParseReady("x")->message, "malformed READY body: 1 unexpected bytes after byte 0");

  // Opcode 03 with length 0x31 = 49, which is a 2-byte length and a 0x2F = 47-byte [string].
  std::string frame = Hex(
      "81 00 00 03 00 00 00 31 00 2F 6F 72 67 2E 61 70 61 63 68 65 2E 63 61 73 73 61 6E 64 72 61 2E 61 75"
      "74 68 2E 50 61 73 73 77 6F 72 64 41 75 74 68 65 6E 74 69 63 61 74 6F 72");
  Parsed<std::string> auth = ParseAuthenticate(Body(frame));
  EXPECT_FALSE(auth.err);
  EXPECT_EQ(auth.value, "org.apache.cassandra.auth.PasswordAuthenticator");
}

TEST(ResponseDecoding, Supported) {
  // Opcode 06 with length 0x2F = 47. That is a 2-byte key count plus two entries, each a [string]
  // key and a [string list]: 2 + (13 + 2 + 8) + (13 + 2 + 7) = 47.
  std::string frame = Hex(
      "81 00 01 06 00 00 00 2F 00 02 00 0B 43 4F 4D 50 52 45 53 53 49 4F 4E 00 01 00 06 73 6E 61 70 70 79"
      "00 0B 43 51 4C 5F 56 45 52 53 49 4F 4E 00 01 00 05 33 2E 30 2E 35");
  auto supported = ParseSupported(Body(frame));
  ASSERT_FALSE(supported.err);
  ASSERT_EQ(supported.value.size(), 2u);
  EXPECT_EQ(supported.value[0].first, "COMPRESSION");
  EXPECT_EQ(supported.value[0].second, std::vector<std::string>{"snappy"});
  EXPECT_EQ(supported.value[1].first, "CQL_VERSION");
  EXPECT_EQ(supported.value[1].second, std::vector<std::string>{"3.0.5"});
  // One 1-byte key followed by a list count of 0 is well formed.
  EXPECT_FALSE(ParseSupported(Hex("00 01 00 01 41 00 00")).err);  // a key with no values
}

TEST(ResponseDecoding, ErrorCarriesTheFieldsOfItsCode) {
  const std::string msg = Hex("00 03") + "bad";
  {
    // Every error body starts with a 4-byte code and a [string] message. Code 0x2000 adds nothing
    // after them.
    auto e = ParseError(Hex("00 00 20 00") + msg);
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.code, kErrorSyntax);
    EXPECT_EQ(e.value.message, "bad");
  }
  {
    // For 0x1000, a 2-byte consistency is followed by required (3) and then alive (1).
    auto e = ParseError(Hex("00 00 10 00") + msg + Hex("00 04 00 00 00 03 00 00 00 01"));
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.consistency, 4);
    EXPECT_EQ(e.value.required, 3);
    EXPECT_EQ(e.value.alive, 1);
  }
  {
    // For 0x1100, the first int goes to alive and the second to required, the reverse of 0x1000. A
    // [string] write type follows.
    auto e = ParseError(Hex("00 00 11 00") + msg + Hex("00 01 00 00 00 00 00 00 00 01 00 06") + "SIMPLE");
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.consistency, 1);
    EXPECT_EQ(e.value.alive, 0);
    EXPECT_EQ(e.value.required, 1);
    EXPECT_EQ(e.value.write_type, "SIMPLE");
  }
  {
    // For 0x1200, the order is consistency 8, alive 2, required 3, then one byte for data_present.
    auto e = ParseError(Hex("00 00 12 00") + msg + Hex("00 08 00 00 00 02 00 00 00 03 01"));
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.consistency, 8);
    EXPECT_EQ(e.value.alive, 2);
    EXPECT_EQ(e.value.required, 3);
    EXPECT_TRUE(e.value.data_present);
  }
  {
    // Code 0x2400 carries a keyspace and a table as [string]s; the 00 00 gives an empty table.
    auto e = ParseError(Hex("00 00 24 00") + msg + Hex("00 03") + "ks1" + Hex("00 00"));
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.keyspace, "ks1");
    EXPECT_EQ(e.value.table, "");
  }
  {
    // Code 0x2500 carries the statement id as [short bytes], which RunStatement checks to decide
    // whether to prepare again.
    auto e = ParseError(Hex("00 00 25 00") + msg + Hex("00 02 AB CD"));
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.code, kErrorUnprepared);
    EXPECT_EQ(e.value.unprepared_id, Hex("AB CD"));
  }
  {
    // A code this client does not know carries nothing after the message.
    auto e = ParseError(Hex("00 00 77 77") + msg);
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value.code, 0x7777);
  }
}

// A RESULT frame of 0xB6 = 182 body bytes: kind 2 (rows), flags 1 (one global keyspace and table),
// 4 columns, then one row.
const std::string kRowsFrame = Hex(
    "81 00 02 08 00 00 00 B6 00 00 00 02 00 00 00 01 00 00 00 04 00 06 73 79 73 74 65 6D 00 10 73 63"
    "68 65 6D 61 5F 6B 65 79 73 70 61 63 65 73 00 0D 6B 65 79 73 70 61 63 65 5F 6E 61 6D 65 00 0D 00"
    "0E 73 74 72 61 74 65 67 79 5F 63 6C 61 73 73 00 0D 00 10 73 74 72 61 74 65 67 79 5F 6F 70 74 69"
    "6F 6E 73 00 0D 00 0E 64 75 72 61 62 6C 65 5F 77 72 69 74 65 73 00 04 00 00 00 01 00 00 00 06 73"
    "79 73 74 65 6D 00 00 00 2A 6F 72 67 2E 61 70 61 63 68 65 2E 63 61 73 73 61 6E 64 72 61 2E 6C 6F"
    "63 61 74 6F 72 2E 4C 6F 63 61 6C 53 74 72 61 74 65 67 79 00 00 00 02 7B 7D 00 00 00 01 01");

// Length 0x49 = 73 is made up of kind 4, a 16-byte id with its length (18), flags and column count
// (8), keyspace and table (8 + 18), one column name (15) and its type (2).
const std::string kPreparedFrame = Hex(
    "81 00 03 08 00 00 00 49 00 00 00 04 00 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"
    "00 00 00 01 00 00 00 01 00 06 73 79 73 74 65 6D 00 10 73 63 68 65 6D 61 5F 6B 65 79 73 70 61 63"
    "65 73 00 0D 6B 65 79 73 70 61 63 65 5F 6E 61 6D 65 00 0D");

// Rows without the global table names: keyspace and table before each column; a null and an empty
// value; a list<varchar> and a custom type.
const std::string kPerColumnRows = Hex(
    "00 00 00 02  00 00 00 00  00 00 00 03"
    "00 02 6B 31 00 02 74 31 00 01 61 00 0D"
    "00 02 6B 32 00 02 74 32 00 01 62 00 20 00 0D"
    "00 02 6B 33 00 02 74 33 00 01 63 00 00 00 03 78 2E 59"
    "00 00 00 02"
    "00 00 00 01 41  FF FF FF FF  00 00 00 00"
    "00 00 00 00  00 00 00 02 00 00  FF FF FF FF");

TEST(ResponseDecoding, RowsWithAGlobalTableSpec) {
  Parsed<Result> r = ParseResult(Body(kRowsFrame));
  ASSERT_FALSE(r.err) << r.err->message;
  ASSERT_EQ(r.value.kind, ResultKind::kRows);
  const Rows& rows = r.value.rows;
  ASSERT_EQ(rows.metadata.columns.size(), 4u);
  const char* names[] = {"keyspace_name", "strategy_class", "strategy_options", "durable_writes"};
  const uint16_t types[] = {kTypeVarchar, kTypeVarchar, kTypeVarchar, kTypeBoolean};
  EXPECT_EQ(rows.metadata.keyspace, "system");
  EXPECT_EQ(rows.metadata.table, "schema_keyspaces");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows.metadata.columns[i].name, names[i]);
    EXPECT_EQ(rows.metadata.columns[i].type.id, types[i]);
  }
  ASSERT_EQ(rows.row_count, 1u);
  // Value returns the raw cell bytes; no conversion is done by type.
  EXPECT_EQ(rows.Value(0, 0), "system");
  EXPECT_EQ(rows.Value(0, 1), "org.apache.cassandra.locator.LocalStrategy");
  EXPECT_EQ(rows.Value(0, 2), "{}");
  // A boolean cell is the single byte 0x01 as sent.
  EXPECT_EQ(rows.Value(0, 3), "\x01");
}

// The global keyspace and table come once in the body, so they are held once: a node's long names
// and many short columns must not multiply into gigabytes.
TEST(ResponseDecoding, GlobalTableSpecIsHeldOnceNotPerColumn) {
  // 65535 is the longest length a 2-byte [string] prefix can carry.
  const std::string long_name(65535, 'k');
  auto string = [](const std::string& s) {
    // Prefixes s with its length as two big-endian bytes.
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
  };
  const size_t count = 2048;
  // Kind 2, flags 1, and 0x800 = 2048 columns.
  std::string body = Hex("00 00 00 02  00 00 00 01") + Hex("00 00 08 00");
  body += string(long_name) + string(long_name);
  // Each column costs 4 body bytes: an empty name and type 0x0D.
  for (size_t i = 0; i < count; ++i) body += Hex("00 00  00 0D");  // an empty name, varchar
  // Zero rows, so the body ends here.
  body += Hex("00 00 00 00");
  Parsed<Result> r = ParseResult(body);
  ASSERT_FALSE(r.err) << r.err->message;
  const Metadata& m = r.value.rows.metadata;
  ASSERT_EQ(m.columns.size(), count);
  EXPECT_TRUE(m.keyspace == long_name && m.table == long_name);
  size_t held = m.keyspace.size() + m.table.size();
  for (const ColumnSpec& c : m.columns) held += c.keyspace.size() + c.table.size() + c.name.size();
  // The body is 12 + 2 * 65537 + 2048 * 4 + 4 = 139282 bytes. A copy of both names in every column
  // would hold 2048 * 131070 = 268431360 bytes, far over this bound.
  EXPECT_LE(held, body.size());
}

TEST(ResponseDecoding, RowsWithPerColumnTableSpecs) {
  Parsed<Result> r = ParseResult(kPerColumnRows);
  ASSERT_FALSE(r.err) << r.err->message;
  const Rows& rows = r.value.rows;
  ASSERT_EQ(rows.metadata.columns.size(), 3u);
  EXPECT_EQ(rows.metadata.columns[1].keyspace, "k2");
  EXPECT_EQ(rows.metadata.columns[1].table, "t2");
  // Type 0x20 wraps one inner type, here 0x0D, and TypeName prints it as list<...>.
  EXPECT_EQ(TypeName(rows.metadata.columns[1].type), "list<varchar>");
  // Type 0x0000 is followed by a class-name [string], which TypeName prints inside custom(...).
  EXPECT_EQ(TypeName(rows.metadata.columns[2].type), "custom(x.Y)");
  ASSERT_EQ(rows.row_count, 2u);
  EXPECT_EQ(rows.Value(0, 0), "A");
  // A length of FF FF FF FF (-1) marks a null cell.
  EXPECT_TRUE(rows.IsNull(0, 1));
  // A length of 0 is an empty value, not a null.
  EXPECT_FALSE(rows.IsNull(0, 2));
  EXPECT_EQ(rows.Value(0, 2), "");
  // A cell may hold zero bytes; they are kept as they are.
  EXPECT_EQ(rows.Value(1, 1), std::string(2, '\0'));
  EXPECT_TRUE(rows.IsNull(1, 2));
}

TEST(ResponseDecoding, RowsWithNoColumnsTakeNoRoomPerRow) {
  // Zero columns and a row count of 0x7FFFFFFF are accepted, because such rows occupy no body
  // bytes.
  Parsed<Result> r = ParseResult(Hex("00 00 00 02 00 00 00 00 00 00 00 00 7F FF FF FF"));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.rows.row_count, 0x7FFFFFFFu);
  // With no columns there is nothing to store, however large the row count.
  EXPECT_TRUE(r.value.rows.cells.empty());
}

TEST(ResponseDecoding, PreparedHasOnlyTheBoundVariables) {
  Parsed<Result> r = ParseResult(Body(kPreparedFrame));
  ASSERT_FALSE(r.err) << r.err->message;
  ASSERT_EQ(r.value.kind, ResultKind::kPrepared);
  EXPECT_EQ(r.value.prepared_id, Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));
  ASSERT_EQ(r.value.bound_variables.columns.size(), 1u);
  EXPECT_EQ(r.value.bound_variables.columns[0].name, "keyspace_name");
  EXPECT_EQ(r.value.bound_variables.table, "schema_keyspaces");

  // A 1-byte id 0x07, flags 0 and a column count of 0: a prepared statement with no bound
  // variables.
  Parsed<Result> none = ParseResult(Hex("00 00 00 04 00 01 07 00 00 00 00 00 00 00 00"));
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.value.prepared_id, "\x07");
  EXPECT_TRUE(none.value.bound_variables.columns.empty());
}

TEST(ResponseDecoding, VoidSetKeyspaceAndSchemaChange) {
  // Kind 1 (void) has no fields after the kind.
  Parsed<Result> v = ParseResult(Body(Hex("81 00 06 08 00 00 00 04 00 00 00 01")));
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.kind, ResultKind::kVoid);

  // Kind 3 carries a single [string], the keyspace.
  Parsed<Result> ks = ParseResult(Body(Hex("81 00 05 08 00 00 00 09 00 00 00 03 00 03 6B 73 31")));
  ASSERT_FALSE(ks.err);
  EXPECT_EQ(ks.value.kind, ResultKind::kSetKeyspace);
  EXPECT_EQ(ks.value.keyspace, "ks1");

  Parsed<Result> sc = ParseResult(
      Body(Hex("81 00 07 08 00 00 00 14 00 00 00 05 00 07 43 52 45 41 54 45 44 00 03 6B 73 31 00 00")));
  ASSERT_FALSE(sc.err);
  EXPECT_EQ(sc.value.kind, ResultKind::kSchemaChange);
  EXPECT_EQ(sc.value.change, "CREATED");
  EXPECT_EQ(sc.value.keyspace, "ks1");
  EXPECT_EQ(sc.value.table, "");
}

// Every well-formed body this suite knows, with the decoder that reads it.
struct Decoder {
  const char* name;
  // Reduces a decoder to its error, so the tests below can treat every body kind the same way.
  std::function<MaybeError(const std::string&)> parse;
};
const Decoder kResult{"RESULT", [](const std::string& b) { return ParseResult(b).err; }};
const Decoder kError{"ERROR", [](const std::string& b) { return ParseError(b).err; }};
const Decoder kSupported{"SUPPORTED", [](const std::string& b) { return ParseSupported(b).err; }};
const Decoder kAuth{"AUTHENTICATE", [](const std::string& b) { return ParseAuthenticate(b).err; }};

// Each body must parse whole; every strict prefix must fail with the decoder's "malformed" prefix;
// and one trailing byte must be named at offset body.size().
TEST(ResponseDecoding, EveryCutShortOrOverlongBodyIsRefused) {
  struct Case {
    const Decoder* decoder;
    std::string body;
  };
  std::vector<Case> cases = {
      {&kResult, Body(kRowsFrame)},
      {&kResult, kPerColumnRows},
      {&kResult, Body(kPreparedFrame)},
      {&kResult, Hex("00 00 00 01")},
      {&kResult, Hex("00 00 00 03 00 03 6B 73 31")},
      {&kResult, Hex("00 00 00 05 00 07 43 52 45 41 54 45 44 00 03 6B 73 31 00 00")},
      {&kError, Hex("00 00 25 00 00 01 78 00 02 AB CD")},
      {&kError, Hex("00 00 12 00 00 01 78 00 08 00 00 00 02 00 00 00 03 01")},
      {&kError, Hex("00 00 11 00 00 00 00 01 00 00 00 00 00 00 00 01 00 01 53")},
      {&kError, Hex("00 00 10 00 00 00 00 04 00 00 00 03 00 00 00 01")},
      {&kError, Hex("00 00 24 00 00 00 00 01 61 00 01 62")},
      {&kSupported, Hex("00 01 00 01 41 00 02 00 01 62 00 00")},
      {&kAuth, Hex("00 02 61 62")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.decoder->parse(c.body)) << c.decoder->name;
    // n runs from 0 to size - 1, so every cut, the empty body included, is tried.
    for (size_t n = 0; n < c.body.size(); ++n) {
      MaybeError err = c.decoder->parse(c.body.substr(0, n));
      ASSERT_TRUE(err) << c.decoder->name << " cut to " << n << " bytes";
      // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
      EXPECT_EQ(err->message.rfind(std::string("malformed ") + c.decoder->name + " body: ", 0), 0u)
          << err->message;
    }
    // The extra byte begins at offset body.size(), which the message must name.
    MaybeError err = c.decoder->parse(c.body + "\x01");
    ASSERT_TRUE(err) << c.decoder->name << " with a byte more";
    EXPECT_NE(err->message.find("1 unexpected bytes after byte " + std::to_string(c.body.size())),
              std::string::npos)
        << err->message;
  }
}

TEST(ResponseDecoding, MalformedBodiesGiveAClearError) {
  // An 18-byte start: kind, flags 1, one column, and a 1-byte keyspace and table. A 3-byte column
  // name then takes bytes 18 to 20, so its type is at byte 21, the value length at bytes 27 to 30,
  // and the value at byte 31.
  const std::string head = Hex("00 00 00 02 00 00 00 01 00 00 00 01 00 01 6B 00 01 74");
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  std::vector<Case> cases = {
      {"unknown kind", Hex("00 00 00 09"), "malformed RESULT body: unknown result kind 0x0009"},
      {"negative kind", Hex("FF FF FF FF"), "malformed RESULT body: unknown result kind 0xFFFFFFFF"},
      {"string longer than the body", Hex("00 00 00 03 00 09 6B"),
       "malformed RESULT body: truncated [string] at byte 6 (9 bytes needed, 1 left)"},
      {"paging flag, which version 1 never sends", Hex("00 00 00 02 00 00 00 02 00 00 00 00 00 00 00 00"),
       "malformed RESULT body: unsupported metadata flags 0x00000002"},
      {"negative column count", Hex("00 00 00 02 00 00 00 00 FF FF FF FE"),
       "malformed RESULT body: negative column count -2"},
      {"column count beyond the body", Hex("00 00 00 02 00 00 00 00 7F FF FF FF 00 00 00 00"),
       "malformed RESULT body: column count 2147483647 exceeds the body"},
      {"unknown type id", head + Hex("00 01 63 00 11 00 00 00 00"),
       "malformed RESULT body: unknown column type 0x0011 at byte 21"},
      {"negative row count", head + Hex("00 01 63 00 0D FF FF FF FF"),
       "malformed RESULT body: negative row count -1"},
      {"row count beyond the body", head + Hex("00 01 63 00 0D 10 00 00 00 00 00 00 00"),
       "malformed RESULT body: row count 268435456 exceeds the body"},
      {"value longer than the body", head + Hex("00 01 63 00 0D 00 00 00 01 00 00 00 05 61"),
       "malformed RESULT body: truncated [bytes] at byte 31 (5 bytes needed, 1 left)"},
      {"value length that overflows", head + Hex("00 01 63 00 0D 00 00 00 01 7F FF FF FF 61"),
       "malformed RESULT body: truncated [bytes] at byte 31 (2147483647 bytes needed, 1 left)"},
      {"prepared id cut short", Hex("00 00 00 04 00 10 A0"),
       "malformed RESULT body: truncated [short bytes] at byte 6 (16 bytes needed, 1 left)"},
      {"empty body", "", "malformed RESULT body: truncated [int] at byte 0 (4 bytes needed, 0 left)"},
  };
  for (const Case& c : cases) {
    Parsed<Result> r = ParseResult(c.body);
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(r.err->message, c.error) << c.what;
  }
}

TEST(ResponseDecoding, DeeplyNestedTypesAreRefusedNotRecursedInto) {
  // One column whose type is 0x20 (list) repeated 100000 times around 0x0D. It must be refused
  // with an error rather than decoded by recursion 100000 levels deep.
  std::string body = Hex("00 00 00 02 00 00 00 01 00 00 00 01 00 01 6B 00 01 74 00 01 63");
  for (int i = 0; i < 100000; ++i) body += Hex("00 20");
  body += Hex("00 0D 00 00 00 00");
  Parsed<Result> r = ParseResult(body);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "malformed RESULT body: column type nested too deeply");

  std::string ok = Hex("00 00 00 02 00 00 00 01 00 00 00 01 00 01 6B 00 01 74 00 01 63") +
                   Hex("00 21 00 0D 00 22 00 04") + Hex("00 00 00 00");
  Parsed<Result> map = ParseResult(ok);
  ASSERT_FALSE(map.err) << map.err->message;
  EXPECT_EQ(TypeName(map.value.rows.metadata.columns[0].type), "map<varchar, set<boolean>>");
}

TEST(MessageBodies, TracingIdIsSkippedAndCompressionRefused) {
  // The fields are version, flags, stream, opcode and length. With the tracing flag set, the first
  // 16 body bytes are a tracing id that MessageBody removes.
  Frame traced{FrameHeader{0x81, kFlagTracing, 0, 0x08, 20}, std::string(16, 'T') + Hex("00 00 00 01")};
  Parsed<std::string> body = MessageBody(traced);
  ASSERT_FALSE(body.err);
  EXPECT_EQ(body.value, Hex("00 00 00 01"));

  // 3 bytes cannot hold a 16-byte tracing id. The message names RESULT because of opcode 0x08.
  Frame short_trace{FrameHeader{0x81, kFlagTracing, 0, 0x08, 3}, "abc"};
  ASSERT_TRUE(MessageBody(short_trace).err);
  EXPECT_EQ(MessageBody(short_trace).err->message, "malformed RESULT body: truncated tracing id");

  // The compression flag is refused, because no compression was agreed.
  Frame compressed{FrameHeader{0x81, kFlagCompression, 0, 0x08, 4}, Hex("00 00 00 01")};
  ASSERT_TRUE(MessageBody(compressed).err);
  EXPECT_EQ(MessageBody(compressed).err->message,
            "the node sent a compressed RESULT frame, but no compression was agreed");
}

TEST(MessageBodies, OpcodeNames) {
  EXPECT_EQ(OpcodeName(0x00), "ERROR");
  EXPECT_EQ(OpcodeName(0x06), "SUPPORTED");
  EXPECT_EQ(OpcodeName(0x0C), "EVENT");
  // An opcode with no name is printed as two hex digits.
  EXPECT_EQ(OpcodeName(0x0D), "opcode 0x0D");
}

}  // namespace
}  // namespace census::cql
