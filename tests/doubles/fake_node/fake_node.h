// A scripted stand-in for a database node that speaks the CQL native protocol, version 1: it listens
// on a TCP port, answers each request as the test's script says and records every byte it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/error.h"

namespace census::fake_node {

using Clock = std::chrono::steady_clock;

// Opcodes of version 1.
inline constexpr uint8_t kError = 0x00;
inline constexpr uint8_t kStartup = 0x01;
inline constexpr uint8_t kReady = 0x02;
inline constexpr uint8_t kAuthenticate = 0x03;
inline constexpr uint8_t kCredentials = 0x04;
inline constexpr uint8_t kOptions = 0x05;
inline constexpr uint8_t kSupported = 0x06;
inline constexpr uint8_t kQuery = 0x07;
inline constexpr uint8_t kResult = 0x08;
inline constexpr uint8_t kPrepare = 0x09;
inline constexpr uint8_t kExecute = 0x0A;
inline constexpr uint8_t kRegister = 0x0B;
inline constexpr uint8_t kEvent = 0x0C;

// "STARTUP", "OPTIONS", ...; "0x2A" for an opcode version 1 does not have.
std::string OpcodeName(uint8_t opcode);

// Column type ids of version 1, as sent in an [option].
inline constexpr uint16_t kCustom = 0x0000;
inline constexpr uint16_t kAscii = 0x0001;
inline constexpr uint16_t kBigint = 0x0002;
inline constexpr uint16_t kBlob = 0x0003;
inline constexpr uint16_t kBoolean = 0x0004;
inline constexpr uint16_t kInt = 0x0009;
inline constexpr uint16_t kText = 0x000A;
inline constexpr uint16_t kUuid = 0x000C;
inline constexpr uint16_t kVarchar = 0x000D;
inline constexpr uint16_t kInet = 0x0010;
inline constexpr uint16_t kList = 0x0020;
inline constexpr uint16_t kMap = 0x0021;
inline constexpr uint16_t kSet = 0x0022;

// The protocol's notation, big-endian, for building bodies (and the bytes tests expect).
std::string Int(int32_t value);
std::string Short(uint16_t value);
std::string String(std::string_view text);      // [string]
std::string LongString(std::string_view text);  // [long string]
// [bytes]: nullopt is null (length -1), "" an empty value.
std::string Bytes(const std::optional<std::string>& value);
std::string ShortBytes(std::string_view value);
std::string StringMap(const std::vector<std::pair<std::string, std::string>>& entries);
std::string StringMultimap(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);
// The [option] of a type without a value, such as Type(kVarchar).
std::string Type(uint16_t id);

// A whole frame: the 8-byte header, whose length field is the body's size, then the body.
std::string BuildFrame(uint8_t version, uint8_t flags, int8_t stream, uint8_t opcode,
                       std::string_view body);

using Value = std::optional<std::string>;  // a column value; nullopt is null

struct Column {
  std::string name;
  std::string type;  // the [option] as sent: Type(kVarchar), Type(kSet) + Type(kVarchar), ...
};

// The content of a RESULT of the kind Rows.
struct RowSet {
  std::string keyspace = "system";
  std::string table;
  std::vector<Column> columns;
  // Written as given, one [bytes] per value, so a row may deliberately hold the wrong count.
  std::vector<std::vector<Value>> rows;
  // When false, each column carries its own keyspace and table.
  bool global_table_names = true;
};

// The body of a RESULT of the kind Rows.
std::string RowsBody(const RowSet& rows);

// What the node does in answer to one request: after `delay`, it sends the frame (or `raw`, or
// nothing when `silent`), then stays open, closes or resets the connection. It may also close
// other connections at once, as it takes up the request.
struct Reply {
  enum class After { kStayOpen, kClose, kReset };

  bool silent = false;
  std::string raw;  // when not empty, sent as it is in place of a frame
  uint8_t version = 0x81;
  uint8_t flags = 0;
  std::optional<int8_t> stream;  // absent: the request's stream id
  uint8_t opcode = kError;
  std::string body;
  uint64_t filler = 0;  // zero bytes sent after the body without being held in memory
  std::optional<uint32_t> length;  // the header's length field; absent: body plus filler
  std::chrono::milliseconds delay{0};
  After after = After::kStayOpen;
  std::vector<int> close_others;  // numbers of other connections the node closes (FIN) at once
};

Reply Ready();
Reply Authenticate(std::string_view authenticator_class);
// ERROR with a code, a message and the code's extra fields as bytes.
Reply ErrorReply(int32_t code, std::string_view message, std::string_view extra = {});
// ERROR Unprepared (0x2500) naming the id.
Reply Unprepared(std::string_view id);
// SUPPORTED as a 1.2.18 node sends it: COMPRESSION ["snappy"], CQL_VERSION ["3.0.5"].
Reply Supported();
// RESULT Prepared with the id and no bound variables.
Reply PreparedResult(std::string_view id);
Reply RowsResult(const RowSet& rows);
Reply VoidResult();
Reply Silence();
// Closes the connection (FIN) or resets it (RST) without sending anything.
Reply CloseConnection();
Reply ResetConnection();
Reply Raw(std::string bytes, Reply::After after = Reply::After::kStayOpen);
Reply Delayed(Reply reply, std::chrono::milliseconds delay);

// The 16-byte id the node gives a statement text unless the script says otherwise.
std::string PreparedId(std::string_view statement);

// The statement the client runs on the control connection when a session opens.
inline constexpr std::string_view kLocalCheck = "SELECT broadcast_address FROM system.local";
// Its answer from a node that has the column: one row, 127.0.0.1.
Reply LocalCheckRows();

// The answers to one statement text. Each list is used in order, its last entry repeating.
struct StatementScript {
  std::vector<Reply> prepare;  // empty: RESULT Prepared with PreparedId(text)
  std::vector<Reply> execute;  // for EXECUTE of its id and QUERY of its text; empty: RESULT Void
};

enum class OnAccept {
  kServe,
  kClose,  // closed at once (FIN)
  kReset,  // reset at once (RST)
};

struct ConnectionScript {
  OnAccept on_accept = OnAccept::kServe;
  std::optional<Reply> startup;  // in place of the node-wide STARTUP answer
};

struct ReceivedFrame {
  int connection = 0;  // 1 for the first connection the node accepted
  Clock::time_point at;
  std::string raw;  // header and body as received
  uint8_t version = 0;
  uint8_t flags = 0;
  int8_t stream = 0;
  uint8_t opcode = 0;

  std::string body() const { return raw.substr(8); }
};

struct Script {
  // Answers to STARTUP, OPTIONS, in the order the node receives them across all connections;
  // the last repeats.
  std::vector<Reply> startup{Ready()};
  std::vector<Reply> options{Supported()};
  std::map<int, ConnectionScript> connections;  // by connection number, from 1
  std::map<std::string, StatementScript, std::less<>> statements{
      {std::string(kLocalCheck), StatementScript{.execute = {LocalCheckRows()}}}};
  // Accept at most this many connections; later attempts are refused while the port stays
  // reserved. 0 never listens at all.
  std::optional<int> accept_limit;
  // Consulted first for every frame: a reply to use, or nothing to answer from the lists above.
  std::function<std::optional<Reply>(const ReceivedFrame&)> answer;
};

struct ConnectionInfo {
  int number = 0;
  Clock::time_point accepted;
  std::optional<Clock::time_point> ended;
  bool ended_by_client = false;  // the client closed or reset it, rather than the node
  std::string leftover;          // bytes of an incomplete frame the connection ended with
};

struct History {
  std::vector<ConnectionInfo> connections;
  std::vector<ReceivedFrame> frames;

  std::vector<ReceivedFrame> With(uint8_t opcode) const;
  size_t Count(uint8_t opcode) const { return With(opcode).size(); }
};

struct NodeOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  // Receives one line per event (a connection, a frame, an end), in order, from the node's thread.
  std::function<void(std::string_view line)> log;
};

class FakeNode {
 public:
  explicit FakeNode(Script script = {}, NodeOptions options = {});
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // Binds, listens and starts serving on a thread of its own.
  MaybeError Start();
  // Closes every connection and the port, and waits for the node's thread. Called by the destructor.
  void Stop();

  uint16_t port() const;
  // Replaces the script for every request from now on; the counts of requests carry on.
  void SetScript(Script script);
  // Ends a connection from the node's side.
  void DropConnection(int number, Reply::After how = Reply::After::kClose);

  History history() const;
  // Waits until `done` holds for the history, or the time passes; returns whether it held.
  bool WaitUntil(const std::function<bool(const History&)>& done,
                 std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace census::fake_node
