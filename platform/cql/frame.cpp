// Encoding of version 1 request frames and checked decoding of the node's answers.
#include "platform/cql/frame.h"

#include <cstdio>

namespace census::cql {
namespace {

// Collections of collections are legal only a few levels deep; a deeper chain is malformed input,
// refused before it can exhaust the stack.
constexpr int kMaxTypeDepth = 32;

// The width comes from digits through "%0*X". For example, Hex(0x2A, 4) gives "0x002A", and a
// wider value keeps all its digits.
std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(value));
  return buf;
}

// Big-endian, most significant byte first: 0x1234 is written as 0x12 then 0x34.
void PutShort(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutInt(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A [string] is a 2-byte length followed by the bytes, with no terminator.
void PutString(std::string& out, std::string_view s) {
  PutShort(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

void PutLongString(std::string& out, std::string_view s) {
  PutInt(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Gives texts such as "malformed RESULT body: truncated [int] at byte 0 (4 bytes needed, 0 left)".
MaybeError Malformed(const char* what, const Reader& r) {
  return MakeError(std::string("malformed ") + what + " body: " + r.failure());
}

// Reads one [option]. depth is 0 for a column's own type and grows by one per collection level, so
// a chain deeper than kMaxTypeDepth fails instead of recursing further. at holds the start of the
// option, so the error names the byte where the bad id begins.
bool ReadType(Reader& r, ColumnType* out, int depth) {
  if (depth > kMaxTypeDepth) return r.Fail("column type nested too deeply");
  size_t at = r.offset();
  if (!r.Short(&out->id)) return false;
  switch (out->id) {
    case kTypeCustom:
      return r.String(&out->custom_class);
    case kTypeList:
    case kTypeSet:
      // A list or set carries one element type; a map carries two, the key first and then the
      // value.
      out->params.resize(1);
      return ReadType(r, &out->params[0], depth + 1);
    case kTypeMap:
      out->params.resize(2);
      return ReadType(r, &out->params[0], depth + 1) && ReadType(r, &out->params[1], depth + 1);
    default:
      // Ids 0x0001 to 0x0010 are the native types, which take no parameters. Any other id, such as
      // 0x0011 or 0x0023, fails.
      if (out->id >= 0x0001 && out->id <= 0x0010) return true;
      return r.Fail("unknown column type " + Hex(out->id, 4) + " at byte " + std::to_string(at));
  }
}

bool ReadMetadata(Reader& r, Metadata* out) {
  int32_t count = 0;
  if (!r.Int(&out->flags) || !r.Int(&count)) return false;
  // Only the global-table flag is accepted. For example, flags 0x0002 fail with "unsupported
  // metadata flags 0x00000002".
  if (out->flags & ~kGlobalTablesSpec) {
    return r.Fail("unsupported metadata flags " + Hex(static_cast<uint32_t>(out->flags), 8));
  }
  if (count < 0) return r.Fail("negative column count " + std::to_string(count));
  bool global = (out->flags & kGlobalTablesSpec) != 0;
  // Under the global flag, keyspace and table come once before the columns; otherwise each column
  // carries its own pair.
  if (global && (!r.String(&out->keyspace) || !r.String(&out->table))) return false;
  // A column takes at least 4 bytes (an empty name and a type id), so a count that the body cannot
  // hold is refused before anything is reserved for it.
  if (static_cast<uint64_t>(count) * 4 > r.remaining()) {
    return r.Fail("column count " + std::to_string(count) + " exceeds the body");
  }
  // For example, a count of 3 with 10 bytes left needs at least 12 and is refused. The product is
  // taken in 64 bits, so it cannot wrap.
  out->columns.resize(static_cast<size_t>(count));
  for (ColumnSpec& col : out->columns) {
    if (!global && (!r.String(&col.keyspace) || !r.String(&col.table))) return false;
    if (!r.String(&col.name) || !ReadType(r, &col.type, 0)) return false;
  }
  return true;
}

// The values are not copied. Each cell records where its value lies in the body, and ParseResult
// attaches the body to the Rows only after every read has succeeded.
bool ReadRows(Reader& r, Rows* out) {
  if (!ReadMetadata(r, &out->metadata)) return false;
  int32_t count = 0;
  if (!r.Int(&count)) return false;
  if (count < 0) return r.Fail("negative row count " + std::to_string(count));
  size_t columns = out->metadata.columns.size();
  // Each value takes at least its 4-byte length.
  if (static_cast<uint64_t>(count) * columns * 4 > r.remaining()) {
    return r.Fail("row count " + std::to_string(count) + " exceeds the body");
  }
  out->row_count = static_cast<size_t>(count);
  out->cells.resize(out->row_count * columns);
  for (Cell& cell : out->cells) {
    int32_t length = 0;
    if (!r.Int(&length)) return false;
    // The offset points at the value's first byte, just past its length. Any negative length
    // becomes -1, meaning null, and reads no bytes; a zero length is an empty, non-null value.
    cell.offset = static_cast<uint32_t>(r.offset());
    cell.length = length < 0 ? -1 : length;
    if (length > 0 && !r.Skip(static_cast<size_t>(length), "[bytes]")) return false;
  }
  return true;
}

}  // namespace

std::string OpcodeName(uint8_t opcode) {
  static const char* const kNames[] = {"ERROR",  "STARTUP", "READY",   "AUTHENTICATE", "CREDENTIALS",
                                       "OPTIONS", "SUPPORTED", "QUERY", "RESULT",       "PREPARE",
                                       "EXECUTE", "REGISTER",  "EVENT"};
  // The table follows the Opcode values 0x00 to 0x0C; any higher opcode is shown in hex.
  if (opcode < sizeof kNames / sizeof kNames[0]) return kNames[opcode];
  return "opcode " + Hex(opcode, 2);
}

FrameHeader DecodeHeader(const uint8_t (&b)[kHeaderSize]) {
  FrameHeader h;
  h.version = b[0];
  h.flags = b[1];
  // The stream byte is signed, and the body length is big-endian.
  h.stream = static_cast<int8_t>(b[2]);
  h.opcode = b[3];
  h.length = (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
  return h;
}

MaybeError CheckResponseVersion(const FrameHeader& header) {
  if (header.version == kResponseVersion) return std::nullopt;
  // A clear high bit marks a request frame. A set high bit with another version, such as 0x82,
  // yields "protocol version 2, expected 1".
  if ((header.version & 0x80) == 0) {
    return MakeError("frame from the node is not a response (version byte " + Hex(header.version, 2) +
                     ")");
  }
  return MakeError("the node answered with protocol version " + std::to_string(header.version & 0x7F) +
                   ", expected 1");
}

std::string EncodeFrame(int8_t stream, Opcode opcode, std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(static_cast<char>(kRequestVersion));
  out.push_back(0);  // no compression, no tracing
  out.push_back(static_cast<char>(stream));
  out.push_back(static_cast<char>(opcode));
  PutInt(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

// STARTUP carries a [string map]: an entry count of 1, then the key and its value.
std::string StartupBody(std::string_view cql_version) {
  std::string out;
  PutShort(out, 1);
  PutString(out, "CQL_VERSION");
  PutString(out, cql_version);
  return out;
}

std::string PrepareBody(std::string_view statement) {
  std::string out;
  PutLongString(out, statement);
  return out;
}

// A version 1 EXECUTE body: the prepared id, a count of bound values (here zero), then the
// consistency.
std::string ExecuteBody(std::string_view prepared_id, Consistency consistency) {
  std::string out;
  PutString(out, prepared_id);  // [short bytes] has the layout of [string]
  PutShort(out, 0);             // no values
  PutShort(out, static_cast<uint16_t>(consistency));
  return out;
}

// Once a failure is recorded, every later read fails here without touching its output, so the
// first failure's text survives.
bool Reader::Need(size_t n, const char* what) {
  if (failure_) return false;
  if (remaining() >= n) return true;
  return Fail(std::string("truncated ") + what + " at byte " + std::to_string(pos_) + " (" +
              std::to_string(n) + " bytes needed, " + std::to_string(remaining()) + " left)");
}

// Always returns false, so callers can write "return r.Fail(...)". Only the first text is kept.
bool Reader::Fail(std::string text) {
  if (!failure_) {
    failure_ = true;
    failure_text_ = std::move(text);
  }
  return false;
}

bool Reader::Byte(uint8_t* out) {
  if (!Need(1, "[byte]")) return false;
  *out = static_cast<uint8_t>(data_[pos_++]);
  return true;
}

bool Reader::Short(uint16_t* out) {
  if (!Need(2, "[short]")) return false;
  *out = static_cast<uint16_t>((static_cast<uint8_t>(data_[pos_]) << 8) |
                               static_cast<uint8_t>(data_[pos_ + 1]));
  pos_ += 2;
  return true;
}

bool Reader::Int(int32_t* out) {
  if (!Need(4, "[int]")) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
  *out = static_cast<int32_t>(v);
  pos_ += 4;
  return true;
}

bool Reader::String(std::string* out) {
  uint16_t n = 0;
  if (!Short(&n) || !Need(n, "[string]")) return false;
  out->assign(data_.substr(pos_, n));
  pos_ += n;
  return true;
}

bool Reader::LongString(std::string* out) {
  int32_t n = 0;
  if (!Int(&n)) return false;
  // pos_ - 4 is the offset of the length field itself.
  if (n < 0) return Fail("negative [long string] length at byte " + std::to_string(pos_ - 4));
  if (!Need(static_cast<size_t>(n), "[long string]")) return false;
  out->assign(data_.substr(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return true;
}

// Any negative length, not just -1, is a null and consumes only the four length bytes.
bool Reader::Bytes(std::optional<std::string>* out) {
  int32_t n = 0;
  if (!Int(&n)) return false;
  if (n < 0) {
    out->reset();
    return true;
  }
  if (!Need(static_cast<size_t>(n), "[bytes]")) return false;
  out->emplace(data_.substr(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return true;
}

bool Reader::ShortBytes(std::string* out) {
  uint16_t n = 0;
  if (!Short(&n) || !Need(n, "[short bytes]")) return false;
  out->assign(data_.substr(pos_, n));
  pos_ += n;
  return true;
}

// The list is cleared first. If a read fails, out keeps the strings read before it.
bool Reader::StringList(std::vector<std::string>* out) {
  uint16_t n = 0;
  if (!Short(&n)) return false;
  out->clear();
  for (uint16_t i = 0; i < n; ++i) {
    std::string s;
    if (!String(&s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool Reader::Skip(size_t n, const char* what) {
  if (!Need(n, what)) return false;
  pos_ += n;
  return true;
}

bool Reader::ExpectEnd() {
  if (failure_) return false;
  if (remaining() == 0) return true;
  return Fail(std::to_string(remaining()) + " unexpected bytes after byte " + std::to_string(pos_));
}

// The table is indexed by id from 0x0000 to 0x0010. A collection with missing element types prints
// as "list<>" or "map<>".
std::string TypeName(const ColumnType& type) {
  static const char* const kNames[] = {"custom", "ascii",   "bigint", "blob",  "boolean", "counter",
                                       "decimal", "double", "float",  "int",   "text",    "timestamp",
                                       "uuid",    "varchar", "varint", "timeuuid", "inet"};
  switch (type.id) {
    case kTypeCustom:
      return "custom(" + type.custom_class + ")";
    case kTypeList:
    case kTypeSet:
      return std::string(type.id == kTypeList ? "list<" : "set<") +
             (type.params.empty() ? "" : TypeName(type.params[0])) + ">";
    case kTypeMap:
      return "map<" + (type.params.size() < 2 ? std::string() : TypeName(type.params[0]) + ", " +
                                                                     TypeName(type.params[1])) +
             ">";
    default:
      if (type.id < sizeof kNames / sizeof kNames[0]) return kNames[type.id];
      return "type " + Hex(type.id, 4);
  }
}

// Cells are row-major. With 3 columns, row 1, column 2 is cell 1*3+2 = 5. Row and column are not
// checked here.
bool Rows::IsNull(size_t row, size_t column) const {
  return cells[row * metadata.columns.size() + column].length < 0;
}

std::string_view Rows::Value(size_t row, size_t column) const {
  const Cell& c = cells[row * metadata.columns.size() + column];
  // Null and empty values both give an empty view. The view points into data, so it lives only as
  // long as this Rows and its data.
  if (c.length <= 0) return {};
  return std::string_view(data).substr(c.offset, static_cast<size_t>(c.length));
}

Parsed<NodeError> ParseError(std::string_view body) {
  Parsed<NodeError> out;
  NodeError& e = out.value;
  Reader r(body);
  // Each chain of && stops at the first failed read. Codes without extra fields read nothing more,
  // and ExpectEnd below catches both a short body and trailing bytes. On failure, value keeps
  // whatever fields were filled.
  if (r.Int(&e.code) && r.String(&e.message)) {
    switch (e.code) {
      case kErrorUnavailable:
        // For Unavailable, required comes before alive; the timeouts send received (kept in alive)
        // before block_for (kept in required).
        r.Short(&e.consistency) && r.Int(&e.required) && r.Int(&e.alive);
        break;
      case kErrorWriteTimeout:
        r.Short(&e.consistency) && r.Int(&e.alive) && r.Int(&e.required) && r.String(&e.write_type);
        break;
      case kErrorReadTimeout: {
        uint8_t present = 0;
        // data_present is set only when all four reads succeed.
        if (r.Short(&e.consistency) && r.Int(&e.alive) && r.Int(&e.required) && r.Byte(&present)) {
          e.data_present = present != 0;
        }
        break;
      }
      case kErrorAlreadyExists:
        r.String(&e.keyspace) && r.String(&e.table);
        break;
      case kErrorUnprepared:
        r.ShortBytes(&e.unprepared_id);
        break;
      default:
        break;
    }
  }
  if (!r.ExpectEnd()) out.err = Malformed("ERROR", r);
  return out;
}

Parsed<std::string> ParseAuthenticate(std::string_view body) {
  Parsed<std::string> out;
  Reader r(body);
  r.String(&out.value);
  if (!r.ExpectEnd()) out.err = Malformed("AUTHENTICATE", r);
  return out;
}

Parsed<std::vector<std::pair<std::string, std::vector<std::string>>>> ParseSupported(
    std::string_view body) {
  Parsed<std::vector<std::pair<std::string, std::vector<std::string>>>> out;
  Reader r(body);
  uint16_t n = 0;
  if (r.Short(&n)) {
    // The loop stops once the reader fails, and an entry is kept only if its key and its whole
    // list were read.
    for (uint16_t i = 0; i < n && r.ok(); ++i) {
      std::pair<std::string, std::vector<std::string>> entry;
      if (r.String(&entry.first) && r.StringList(&entry.second)) out.value.push_back(std::move(entry));
    }
  }
  if (!r.ExpectEnd()) out.err = Malformed("SUPPORTED", r);
  return out;
}

MaybeError ParseReady(std::string_view body) {
  Reader r(body);
  if (!r.ExpectEnd()) return Malformed("READY", r);
  return std::nullopt;
}

// The body is taken by value so that a Rows result can own it after parsing. On any failure the
// value is reset to an empty Result, so no cells point into a body that is not kept.
Parsed<Result> ParseResult(std::string body) {
  Parsed<Result> out;
  Result& res = out.value;
  Reader r(body);
  int32_t kind = 0;
  if (r.Int(&kind)) {
    // The raw kind is cast before the switch; a value outside the enum falls to the default branch
    // and fails.
    res.kind = static_cast<ResultKind>(kind);
    switch (res.kind) {
      case ResultKind::kVoid:
        break;
      case ResultKind::kRows:
        ReadRows(r, &res.rows);
        break;
      case ResultKind::kSetKeyspace:
        r.String(&res.keyspace);
        break;
      case ResultKind::kPrepared:
        r.ShortBytes(&res.prepared_id) && ReadMetadata(r, &res.bound_variables);
        break;
      case ResultKind::kSchemaChange:
        r.String(&res.change) && r.String(&res.keyspace) && r.String(&res.table);
        break;
      default:
        r.Fail("unknown result kind " + Hex(static_cast<uint32_t>(kind), 4));
        break;
    }
  }
  if (!r.ExpectEnd()) {
    out.err = Malformed("RESULT", r);
    out.value = Result{};
    return out;
  }
  // Cell offsets are relative to the body's start, so they stay valid after the string is moved
  // into rows.data.
  if (res.kind == ResultKind::kRows) res.rows.data = std::move(body);
  return out;
}

Parsed<std::string> MessageBody(Frame frame) {
  Parsed<std::string> out;
  // Compression is refused before tracing is looked at. A tracing flag means a 16-byte tracing id
  // at the start of the body, which is removed so the parsers see only the message.
  if (frame.header.flags & kFlagCompression) {
    out.err = MakeError("the node sent a compressed " + OpcodeName(frame.header.opcode) +
                        " frame, but no compression was agreed");
    return out;
  }
  if (frame.header.flags & kFlagTracing) {
    if (frame.body.size() < 16) {
      out.err = MakeError("malformed " + OpcodeName(frame.header.opcode) +
                          " body: truncated tracing id");
      return out;
    }
    frame.body.erase(0, 16);
  }
  out.value = std::move(frame.body);
  return out;
}

}  // namespace census::cql
