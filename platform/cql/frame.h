// The CQL version 1 wire format: the 8-byte frame header, the encoding of the requests this client
// sends, and bounds-checked decoding of the node's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/error.h"
#include "platform/cql/cql.h"

namespace census::cql {

inline constexpr uint8_t kRequestVersion = 0x01;
inline constexpr uint8_t kResponseVersion = 0x81;
inline constexpr size_t kHeaderSize = 8;
// The largest body the client takes in; a longer one is read and thrown away.
inline constexpr uint32_t kMaxBodyLength = 268435456;

inline constexpr uint8_t kFlagCompression = 0x01;
inline constexpr uint8_t kFlagTracing = 0x02;

enum class Opcode : uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kCredentials = 0x04,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kPrepare = 0x09,
  kExecute = 0x0A,
  kRegister = 0x0B,
  kEvent = 0x0C,
};

// "READY", "RESULT", ...; "opcode 0x42" for one the protocol does not define.
std::string OpcodeName(uint8_t opcode);

struct FrameHeader {
  uint8_t version = 0;  // direction bit and protocol version
  uint8_t flags = 0;
  int8_t stream = 0;
  uint8_t opcode = 0;
  uint32_t length = 0;  // of the body alone
};

FrameHeader DecodeHeader(const uint8_t (&bytes)[kHeaderSize]);

// Failure of a response frame's header that makes the rest of the connection's bytes unreadable:
// a frame that is not a version 1 response.
MaybeError CheckResponseVersion(const FrameHeader& header);

// One whole frame from the node, its body as received.
struct Frame {
  FrameHeader header;
  std::string body;
};

// A request frame: header (version 1, no flags) and body.
std::string EncodeFrame(int8_t stream, Opcode opcode, std::string_view body);

// Request bodies. Texts longer than their length field can hold are the callers' concern.
std::string StartupBody(std::string_view cql_version);
std::string PrepareBody(std::string_view statement);
std::string ExecuteBody(std::string_view prepared_id, Consistency consistency);

// Reads the protocol's notation types from a body. Every read checks the bytes left first and never
// reads past the end; the first failure sticks, later reads fail too, and Error() describes it.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Byte(uint8_t* out);
  bool Short(uint16_t* out);
  bool Int(int32_t* out);
  bool String(std::string* out);
  bool LongString(std::string* out);
  // A null value ([bytes] with a negative length) leaves *out empty.
  bool Bytes(std::optional<std::string>* out);
  bool ShortBytes(std::string* out);
  bool StringList(std::vector<std::string>* out);
  bool Skip(size_t n, const char* what);

  bool ok() const { return !failure_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  // "truncated [string] at byte 12" and the like; empty while ok().
  const std::string& failure() const { return failure_text_; }
  // Fails unless every byte has been read.
  bool ExpectEnd();
  // Records a failure found by the caller (a bad value rather than a short body).
  bool Fail(std::string text);

 private:
  bool Need(size_t n, const char* what);

  std::string_view data_;
  size_t pos_ = 0;
  bool failure_ = false;
  std::string failure_text_;
};

// A column type ([option]); collections carry their element types.
struct ColumnType {
  uint16_t id = 0;
  std::string custom_class;  // for Custom (0x0000)
  std::vector<ColumnType> params;
};

inline constexpr uint16_t kTypeCustom = 0x0000;
inline constexpr uint16_t kTypeAscii = 0x0001;
inline constexpr uint16_t kTypeBoolean = 0x0004;
inline constexpr uint16_t kTypeText = 0x000A;
inline constexpr uint16_t kTypeVarchar = 0x000D;
inline constexpr uint16_t kTypeList = 0x0020;
inline constexpr uint16_t kTypeMap = 0x0021;
inline constexpr uint16_t kTypeSet = 0x0022;

// "varchar", "list<varchar>", "custom(org.example.T)", ...
std::string TypeName(const ColumnType& type);

struct ColumnSpec {
  std::string keyspace;  // empty under a global table names, which Metadata holds once
  std::string table;
  std::string name;
  ColumnType type;
};

inline constexpr int32_t kGlobalTablesSpec = 0x0001;

struct Metadata {
  int32_t flags = 0;
  std::string keyspace;  // of every column, under a global table names
  std::string table;
  std::vector<ColumnSpec> columns;
};

// Where one value lies in the body of a Rows result; length < 0 is null.
struct Cell {
  uint32_t offset = 0;
  int32_t length = -1;
};

struct Rows {
  Metadata metadata;
  size_t row_count = 0;
  std::string data;         // the RESULT body the cells point into
  std::vector<Cell> cells;  // row-major, row_count x columns

  bool IsNull(size_t row, size_t column) const;
  std::string_view Value(size_t row, size_t column) const;
};

enum class ResultKind : int32_t {
  kVoid = 0x0001,
  kRows = 0x0002,
  kSetKeyspace = 0x0003,
  kPrepared = 0x0004,
  kSchemaChange = 0x0005,
};

struct Result {
  ResultKind kind = ResultKind::kVoid;
  Rows rows;                   // kRows
  std::string keyspace;        // kSetKeyspace; kSchemaChange
  std::string prepared_id;     // kPrepared
  Metadata bound_variables;    // kPrepared
  std::string change;          // kSchemaChange
  std::string table;           // kSchemaChange
};

inline constexpr int32_t kErrorServer = 0x0000;
inline constexpr int32_t kErrorProtocol = 0x000A;
inline constexpr int32_t kErrorUnavailable = 0x1000;
inline constexpr int32_t kErrorWriteTimeout = 0x1100;
inline constexpr int32_t kErrorReadTimeout = 0x1200;
inline constexpr int32_t kErrorSyntax = 0x2000;
inline constexpr int32_t kErrorAlreadyExists = 0x2400;
inline constexpr int32_t kErrorUnprepared = 0x2500;

// An ERROR body; the fields after the message are those of its code.
struct NodeError {
  int32_t code = 0;
  std::string message;
  uint16_t consistency = 0;   // Unavailable, Write_timeout, Read_timeout
  int32_t required = 0;       // Unavailable: required; timeouts: block_for
  int32_t alive = 0;          // Unavailable: alive; timeouts: received
  std::string write_type;     // Write_timeout
  bool data_present = false;  // Read_timeout
  std::string keyspace;       // Already_exists
  std::string table;          // Already_exists
  std::string unprepared_id;  // Unprepared
};

template <typename T>
struct Parsed {
  T value{};
  MaybeError err;
};

// Each decodes a whole body (after any tracing id) and fails when it is short or has bytes left.
Parsed<NodeError> ParseError(std::string_view body);
Parsed<std::string> ParseAuthenticate(std::string_view body);
Parsed<std::vector<std::pair<std::string, std::vector<std::string>>>> ParseSupported(
    std::string_view body);
Parsed<Result> ParseResult(std::string body);
MaybeError ParseReady(std::string_view body);

// The body a frame's flags leave for the message: a tracing id is skipped; a compressed body, which
// this client never asks for, is an error.
Parsed<std::string> MessageBody(Frame frame);

}  // namespace census::cql
