// The fake database node: frame building, the node's answers to each request, and its Asio server
// with one thread, one read loop and one ordered write queue per connection.
#include "tests/doubles/fake_node/fake_node.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>

namespace census::fake_node {

namespace {

using asio::ip::tcp;

// Larger request bodies are refused rather than held in memory.
constexpr uint32_t kMaxRequestBody = 256u * 1024 * 1024;

// Decodes four bytes as a big-endian unsigned value; each byte passes through uint8_t first so a
// negative char cannot sign-extend into the high bits. For example, bytes 00 00 01 02 give 258.
uint32_t ReadBig32(const char* p) {
  return (uint32_t{static_cast<uint8_t>(p[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])};
}

// Inverse of ReadBig32, most significant byte first: 258 becomes 00 00 01 02. Each char cast keeps
// only the low eight bits of its shift.
std::string Big32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Readers over a request body; each returns false when the body ends too soon.
bool ReadShort(std::string_view b, size_t& pos, uint16_t& out) {
  // Compares what remains with the size needed instead of computing pos + 2. Each reader advances
  // pos only after a successful check, so pos stays within the body.
  if (b.size() - pos < 2) return false;
  // Network byte order: bytes 01 02 read as 258.
  out = static_cast<uint16_t>((static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]));
  pos += 2;
  return true;
}

bool ReadLongString(std::string_view b, size_t& pos, std::string& out) {
  if (b.size() - pos < 4) return false;
  // The length is read as a signed value, so a prefix of FF FF FF FF gives -1, which the check
  // below rejects.
  int32_t n = static_cast<int32_t>(ReadBig32(b.data() + pos));
  pos += 4;
  // pos has already moved past the length prefix when this fails; every caller treats false as a
  // malformed body and ignores pos afterwards.
  if (n < 0 || b.size() - pos < static_cast<size_t>(n)) return false;
  out.assign(b.substr(pos, n));
  pos += n;
  return true;
}

bool ReadShortBytes(std::string_view b, size_t& pos, std::string& out) {
  uint16_t n = 0;
  // The length is an unsigned two-byte value, so it can be 0 to 65535 and, unlike ReadLongString,
  // has no negative case.
  if (!ReadShort(b, pos, n) || b.size() - pos < n) return false;
  out.assign(b.substr(pos, n));
  pos += n;
  return true;
}

// Lowercase hex, two characters per byte, high nibble first, so a byte with value 0x3c becomes
// "3c". Log lines and the Unprepared message use it.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every protocol error shares this one code, and only the message tells them apart.
Reply ProtocolError(std::string_view message) { return ErrorReply(0x000A, message); }

// The reply in `replies` for the request counted `index` (from 0): the last one repeats.
const Reply& Pick(const std::vector<Reply>& replies, size_t index) {
  // std::min clamps indexes past the end. With three replies, requests 0, 1 and 2 each get their
  // own entry, and request 5 gets the third. The vector must hold at least one reply.
  return replies[std::min(index, replies.size() - 1)];
}

}  // namespace

// The array index is the opcode, so entry order is what maps an opcode to its name. Opcodes past
// the table print as two uppercase hex digits; for example, 31 gives "0x1F".
std::string OpcodeName(uint8_t opcode) {
  static const char* const kNames[] = {"ERROR",   "STARTUP", "READY",   "AUTHENTICATE", "CREDENTIALS",
                                       "OPTIONS", "SUPPORTED", "QUERY", "RESULT",       "PREPARE",
                                       "EXECUTE", "REGISTER",  "EVENT"};
  if (opcode < std::size(kNames)) return kNames[opcode];
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[opcode >> 4] + kDigits[opcode & 15];
}

// Written as two's complement, so Int(-1) yields FF FF FF FF, the marker that Bytes uses for a
// missing value.
std::string Int(int32_t value) { return Big32(static_cast<uint32_t>(value)); }

std::string Short(uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Two-byte big-endian length followed by the text, so String("ab") is 00 02 61 62.
std::string String(std::string_view text) {
  return Short(static_cast<uint16_t>(text.size())) + std::string(text);
}

// Like String but with a four-byte signed length, the form that ReadLongString reads back.
std::string LongString(std::string_view text) {
  return Int(static_cast<int32_t>(text.size())) + std::string(text);
}

// A null optional becomes length -1 with no payload, while an empty string becomes length 0, so
// the two stay distinct on the wire.
std::string Bytes(const std::optional<std::string>& value) {
  if (!value) return Int(-1);
  return Int(static_cast<int32_t>(value->size())) + *value;
}

// Same wire shape as String, a two-byte length and then the raw bytes, which ReadShortBytes
// parses.
std::string ShortBytes(std::string_view value) { return String(value); }

// Writes the entry count as a short, then each key and value as a String, in vector order.
std::string StringMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Short(static_cast<uint16_t>(entries.size()));
  for (const auto& [key, value] : entries) out += String(key) + String(value);
  return out;
}

// For each key it writes the key string, the number of values as a short, then each value string.
std::string StringMultimap(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  std::string out = Short(static_cast<uint16_t>(entries.size()));
  for (const auto& [key, values] : entries) {
    out += String(key) + Short(static_cast<uint16_t>(values.size()));
    for (const auto& value : values) out += String(value);
  }
  return out;
}

// A type is encoded as its two-byte id alone; nothing here appends type parameters.
std::string Type(uint16_t id) { return Short(id); }

// The header is eight bytes: version, flags, a one-byte stream, opcode, then the four-byte body
// length. This is the layout that ReadHeader parses. A reply with an empty body is exactly eight
// bytes, with a length of 0.
std::string BuildFrame(uint8_t version, uint8_t flags, int8_t stream, uint8_t opcode,
                       std::string_view body) {
  std::string out{static_cast<char>(version), static_cast<char>(flags), static_cast<char>(stream),
                  static_cast<char>(opcode)};
  out += Big32(static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

// Writes the kind, a flags int, the column count, the column specs, the row count, then every
// cell. With global_table_names set, keyspace and table appear once before the columns; otherwise
// they are repeated before each column name.
std::string RowsBody(const RowSet& rows) {
  std::string out = Int(0x0002);
  // The flags word holds only this one bit, so it is either 1 or 0.
  out += Int(rows.global_table_names ? 1 : 0);
  out += Int(static_cast<int32_t>(rows.columns.size()));
  if (rows.global_table_names) out += String(rows.keyspace) + String(rows.table);
  for (const Column& column : rows.columns) {
    if (!rows.global_table_names) out += String(rows.keyspace) + String(rows.table);
    // column.type is already encoded, for example by Type(), so it is appended with no length
    // prefix.
    out += String(column.name) + column.type;
  }
  out += Int(static_cast<int32_t>(rows.rows.size()));
  // Cells are written row after row, each as Bytes, so a reader expects every row to hold one
  // value per column.
  for (const auto& row : rows.rows) {
    for (const Value& value : row) out += Bytes(value);
  }
  return out;
}

namespace {

// Sets only opcode and body; every other field keeps whatever default Reply declares.
Reply FrameReply(uint8_t opcode, std::string body) {
  Reply r;
  r.opcode = opcode;
  r.body = std::move(body);
  return r;
}

}  // namespace

Reply Ready() { return FrameReply(kReady, ""); }

// The body is just the authenticator class name, encoded as a String.
Reply Authenticate(std::string_view authenticator_class) {
  return FrameReply(kAuthenticate, String(authenticator_class));
}

// extra is appended unchanged after the message, so callers pass it already encoded, as Unprepared
// does with ShortBytes.
Reply ErrorReply(int32_t code, std::string_view message, std::string_view extra) {
  return FrameReply(kError, Int(code) + String(message) + std::string(extra));
}

// The id appears in hex inside the message and again in raw short-bytes form after it, so the
// client receives the exact id that was not found.
Reply Unprepared(std::string_view id) {
  return ErrorReply(0x2500, "Prepared query with ID " + Hex(id) + " not found", ShortBytes(id));
}

// The advertised options are fixed, and each key maps to a one-element list.
Reply Supported() {
  return FrameReply(kSupported,
                    StringMultimap({{"COMPRESSION", {"snappy"}}, {"CQL_VERSION", {"3.0.5"}}}));
}

// Kind, then the id as short bytes, then two zero ints. RememberPrepared recognises this shape by
// its first four bytes and reads the id right after them.
Reply PreparedResult(std::string_view id) {
  return FrameReply(kResult, Int(0x0004) + ShortBytes(id) + Int(0) + Int(0));
}

Reply RowsResult(const RowSet& rows) { return FrameReply(kResult, RowsBody(rows)); }

// A result body made of the kind int alone; Executed returns it when a statement has no scripted
// execute replies.
Reply VoidResult() { return FrameReply(kResult, Int(0x0001)); }

// A silent reply writes nothing, but Send still queues it, so its delay and After action stay in
// order with the other replies.
Reply Silence() {
  Reply r;
  r.silent = true;
  return r;
}

// Writes nothing, then shuts the socket down in both directions once every reply queued before it
// has been written.
Reply CloseConnection() {
  Reply r = Silence();
  r.after = Reply::After::kClose;
  return r;
}

// Writes nothing, then closes the socket with zero linger, which aborts the connection instead of
// closing it gracefully.
Reply ResetConnection() {
  Reply r = Silence();
  r.after = Reply::After::kReset;
  return r;
}

// The raw bytes replace the whole frame; Send builds no header for them, so they go out exactly as
// given.
Reply Raw(std::string bytes, Reply::After after) {
  Reply r;
  r.raw = std::move(bytes);
  r.after = after;
  return r;
}

// Send waits on a timer for this long before queueing, so an undelayed reply sent later can be
// written first.
Reply Delayed(Reply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

// Produces 16 bytes: two 64-bit hashes, each written most significant byte first. The same text
// always gives the same id, so the default PREPARE answer and a test calling PreparedId agree.
std::string PreparedId(std::string_view statement) {
  // Two FNV-1a hashes with different offsets: stable across runs and platforms.
  std::string id;
  for (uint64_t hash : {uint64_t{14695981039346656037u}, uint64_t{0x6c62272e07bb0142u}}) {
    for (unsigned char c : statement) hash = (hash ^ c) * 1099511628211u;
    // Shifts of 56, 48, down to 0 take one byte each, eight bytes per hash.
    for (int shift = 56; shift >= 0; shift -= 8) id += static_cast<char>(hash >> shift);
  }
  return id;
}

// A one-row, one-column rows result for table "local", whose only cell is a four-byte inet value;
// keyspace keeps RowSet's default.
Reply LocalCheckRows() {
  return RowsResult({.table = "local",
                     .columns = {{"broadcast_address", Type(kInet)}},
                     .rows = {{std::string("\x7f\x00\x00\x01", 4)}}});
}

// Copies the matching frames in arrival order; an opcode that was never received gives an empty
// vector.
std::vector<ReceivedFrame> History::With(uint8_t opcode) const {
  std::vector<ReceivedFrame> out;
  for (const ReceivedFrame& f : frames) {
    if (f.opcode == opcode) out.push_back(f);
  }
  return out;
}

namespace {

// End indexes its log texts by this enum's value, so the order of the enumerators matters.
enum class Ending { kByClient, kClosedByNode, kResetByNode, kStopped };

// One queued write: the frame bytes, the number of zero bytes to write after them, and what to do
// to the connection once both are out.
struct Outgoing {
  std::string bytes;
  uint64_t filler = 0;
  Reply::After after = Reply::After::kStayOpen;
};

// Per-connection state, shared through ConnectionPtr by the connections map and by every pending
// handler, so it outlives its removal from the map until the last handler has run.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}

  // A connection starts in kNew. Answer moves it on when a STARTUP is answered with READY or
  // AUTHENTICATE.
  enum class State { kNew, kAwaitingCredentials, kReady };

  // Numbers start at 1 and follow accept order; End uses number - 1 to index history.connections.
  int number = 0;
  tcp::socket socket;
  // Reused for each request's eight-byte header. One read loop per connection means it is not
  // overwritten while a frame is still being handled.
  std::array<char, 8> header{};
  std::string body;
  State state = State::kNew;
  std::deque<Outgoing> queue;
  // True while a chain of async writes is running. Enqueue starts a chain only when this is false,
  // so writes never overlap and leave in queue order.
  bool writing = false;
  // Set only by End. Every handler checks it first and returns, because the socket is already
  // closed.
  bool ended = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

struct FakeNode::Impl {
  Impl(Script s, NodeOptions o) : script(std::move(s)), options(std::move(o)) {}

  // Everything below but the history is touched only on the node's thread once it runs.
  asio::io_context io;
  // Keeps io.run() from returning when nothing is pending, for example while not listening and
  // with no connections.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  bool listening = false;
  std::thread thread;
  bool running = false;

  Script script;
  NodeOptions options;
  // The live connections, keyed by number; End removes each one.
  std::map<int, ConnectionPtr> connections;
  int accepted = 0;
  // These counters are node-wide, not per connection. So the third STARTUP received on any
  // connection is answered with script.startup[2].
  size_t startups = 0;
  size_t options_requests = 0;
  // Counters keyed by statement text, used as Pick indexes. std::less<> allows lookups without
  // building a std::string.
  std::map<std::string, size_t, std::less<>> prepares;
  std::map<std::string, size_t, std::less<>> executes;
  // Only RememberPrepared fills this; an EXECUTE whose id is missing gets Unprepared.
  std::map<std::string, std::string, std::less<>> prepared_texts;  // by id
  Clock::time_point started = Clock::now();

  // Guards only history. changed wakes WaitUntil after each new entry.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  History history;

  // Each line is prefixed with the milliseconds since Start and the connection number, for example
  // "120 conn 2 accepted".
  void Log(int connection, std::string_view text) {
    if (!options.log) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    options.log(std::to_string(ms) + " conn " + std::to_string(connection) + " " + std::string(text));
  }

  // Runs `task` on the node's thread and waits for it, or runs it here when the node is stopped.
  void RunOnNode(const std::function<void()>& task) {
    // With no io thread running there is nothing to post to, so the task runs on the calling
    // thread.
    if (!running) {
      task();
      return;
    }
    std::promise<void> done;
    // The lambda captures task and done by reference; the wait below keeps both alive until the
    // task has run.
    asio::post(io, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Opens the acceptor, sets reuse_address and binds, closing the acceptor on any failure so the
  // next Bind starts fresh. On success, local_endpoint replaces a port of 0 with the real one, so
  // later rebinds reuse that same port.
  MaybeError Bind() {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      return MakeError("fake node: can't bind " + endpoint.address().to_string() + ":" +
                       std::to_string(endpoint.port()) + ": " + ec.message());
    }
    endpoint = acceptor.local_endpoint();
    return std::nullopt;
  }

  // No limit always allows accepts. A limit of 2 allows connections 1 and 2 and refuses once
  // accepted reaches 2.
  bool MayAccept() const { return !script.accept_limit || accepted < *script.accept_limit; }

  void StartListening() {
    if (listening) return;
    // The acceptor is normally still open because StopListening rebinds; Bind runs here only if
    // that rebind failed.
    if (!acceptor.is_open() && Bind()) return;
    std::error_code ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    listening = true;
    Accept();
  }

  // Refuses further connections while keeping the port bound, so no other socket takes it.
  void StopListening() {
    std::error_code ignored;
    // Closing cancels the pending async_accept, whose handler sees operation_aborted and stops.
    // Bind then reopens the acceptor on the recorded endpoint without calling listen.
    acceptor.close(ignored);
    listening = false;
    Bind();
  }

  // Keeps one accept in flight at a time. Each success starts the next accept before serving its
  // own connection, unless the limit has been reached.
  void Accept() {
    auto c = std::make_shared<Connection>(io);
    acceptor.async_accept(c->socket, [this, c](std::error_code ec) {
      // Aborted means StopListening or Stop closed the acceptor, so no new accept is started.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Other accept errors start a new accept while still listening, so one failed accept does
        // not stop the node.
        if (listening) Accept();
        return;
      }
      // Numbers are dense and start at 1, and history.connections gains exactly one entry per
      // accept in the same order, which End relies on.
      c->number = ++accepted;
      connections[c->number] = c;
      // Each event is logged before it is recorded, so a test that saw it finds its line too.
      Log(c->number, "accepted");
      {
        std::lock_guard lock(mu);
        history.connections.push_back({.number = c->number, .accepted = Clock::now()});
      }
      changed.notify_all();
      // The limit is checked after this connection is counted, so with a limit of 1 the first
      // accept closes the listener at once.
      if (MayAccept()) {
        Accept();
      } else {
        StopListening();
      }
      // A connection listed in the script can be closed or reset straight after accept, before
      // anything is read from it.
      OnAccept how = OnAccept::kServe;
      if (auto it = script.connections.find(c->number); it != script.connections.end()) {
        how = it->second.on_accept;
      }
      switch (how) {
        case OnAccept::kServe: ReadHeader(c); break;
        case OnAccept::kClose: End(*c, Ending::kClosedByNode); break;
        case OnAccept::kReset: End(*c, Ending::kResetByNode); break;
      }
    });
  }

  // Runs once per connection; later calls return at once. The queue is cleared, so replies not yet
  // written are dropped. leftover is any partial frame that arrived before the end, and it is
  // logged and stored in history.
  void End(Connection& c, Ending how, std::string leftover = {}) {
    if (c.ended) return;
    c.ended = true;
    c.queue.clear();
    std::error_code ignored;
    if (how == Ending::kResetByNode) {
      // Zero linger makes the close below abort the connection instead of closing it gracefully.
      c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else if (how == Ending::kClosedByNode) {
      c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    c.socket.close(ignored);
    if (!leftover.empty()) Log(c.number, "leftover " + Hex(leftover));
    static const char* const kEndings[] = {"closed by client", "closed by node", "reset by node",
                                           "closed at stop"};
    // Indexed by the Ending value, so kEndings must follow the enum's order.
    Log(c.number, kEndings[static_cast<int>(how)]);
    {
      std::lock_guard lock(mu);
      // Connection n sits at index n - 1, because Accept appends one entry per number.
      ConnectionInfo& info = history.connections[c.number - 1];
      info.ended = Clock::now();
      info.ended_by_client = how == Ending::kByClient;
      info.leftover = leftover;
    }
    changed.notify_all();
    // Erasing may drop the map's reference. Callers hold their own ConnectionPtr, as Stop and Send
    // do, so the Connection lives through this call.
    connections.erase(c.number);
  }

  void ReadHeader(const ConnectionPtr& c) {
    // Reads exactly eight bytes. The handler captures c, which keeps the Connection alive while
    // the read is pending.
    asio::async_read(c->socket, asio::buffer(c->header), [this, c](std::error_code ec, size_t n) {
      if (c->ended) return;
      if (ec) {
        // n is the number of header bytes that arrived before the error: 0 for a close between
        // frames, or a partial header that becomes leftover.
        End(*c, Ending::kByClient, std::string(c->header.data(), n));
        return;
      }
      // The body length is in bytes 4 to 7 of the header.
      uint32_t length = ReadBig32(c->header.data() + 4);
      // An oversized request is recorded as a header-only frame and answered with a protocol error
      // on its own stream, and the connection then closes. The body is never read, and no new
      // header read is started.
      if (length > kMaxRequestBody) {
        Received(c, std::string(c->header.data(), c->header.size()));
        Reply r = ProtocolError("Request is too big: length " + std::to_string(length));
        r.after = Reply::After::kClose;
        Send(c, r, static_cast<int8_t>(c->header[2]));
        return;
      }
      // Sized to the announced length, so async_read either fills it completely or fails. A length
      // of 0 completes at once.
      c->body.assign(length, '\0');
      asio::async_read(c->socket, asio::buffer(c->body), [this, c](std::error_code ec2, size_t m) {
        if (c->ended) return;
        std::string raw(c->header.data(), c->header.size());
        if (ec2) {
          // The header plus the m body bytes that did arrive become the leftover.
          End(*c, Ending::kByClient, raw + c->body.substr(0, m));
          return;
        }
        raw += c->body;
        ReceivedFrame frame = Received(c, std::move(raw));
        // The reply is only queued here, and the next header read starts at once, so the client
        // can send further requests while earlier replies wait in the queue.
        Send(c, Answer(*c, frame), frame.stream);
        if (!c->ended) ReadHeader(c);
      });
    });
  }

  ReceivedFrame Received(const ConnectionPtr& c, std::string raw) {
    // The fields come from c->header, which still holds this frame's header because no new read
    // has started yet.
    ReceivedFrame f{.connection = c->number,
                    .at = Clock::now(),
                    .raw = std::move(raw),
                    .version = static_cast<uint8_t>(c->header[0]),
                    .flags = static_cast<uint8_t>(c->header[1]),
                    .stream = static_cast<int8_t>(c->header[2]),
                    .opcode = static_cast<uint8_t>(c->header[3])};
    Log(c->number, "received " + OpcodeName(f.opcode) + " stream " + std::to_string(f.stream) +
                       " " + Hex(f.raw));
    {
      std::lock_guard lock(mu);
      history.frames.push_back(f);
    }
    changed.notify_all();
    return f;
  }

  // The node's answer to one frame, and the connection's next state.
  Reply Answer(Connection& c, const ReceivedFrame& f) {
    Reply reply = ChooseReply(c, f);
    // Only a normally built reply to a version-1 STARTUP changes state; silent or raw replies
    // leave it unchanged. A READY reply makes the connection ready, an AUTHENTICATE reply makes it
    // wait for credentials, and any other reply leaves the state as it was.
    if (f.opcode == kStartup && !reply.silent && reply.raw.empty() && f.version == 0x01) {
      if (reply.opcode == kReady) c.state = Connection::State::kReady;
      if (reply.opcode == kAuthenticate) c.state = Connection::State::kAwaitingCredentials;
    }
    return reply;
  }

  Reply ChooseReply(Connection& c, const ReceivedFrame& f) {
    // A scripted answer takes precedence over the version check, the state checks and the counters
    // below; none of those run for it.
    if (script.answer) {
      if (std::optional<Reply> r = script.answer(f)) return *r;
    }
    if (f.version != 0x01) {
      // A node that speaks version 1 only: the error goes out on stream 0, then it hangs up.
      Reply r = ProtocolError("Invalid or unsupported protocol version: " +
                              std::to_string(f.version & 0x7F));
      // Goes out on stream 0 whatever stream the request used.
      r.stream = 0;
      r.after = Reply::After::kClose;
      return r;
    }
    const std::string name = OpcodeName(f.opcode);
    const std::string body = f.body();
    switch (c.state) {
      case Connection::State::kNew:
        // Opcodes above kEvent skip these state checks and reach the unknown-opcode error below.
        if (f.opcode != kStartup && f.opcode != kOptions && f.opcode <= kEvent) {
          return ProtocolError("Unexpected message " + name + ", expecting STARTUP or OPTIONS");
        }
        break;
      case Connection::State::kAwaitingCredentials:
        // Answer changes state only on STARTUP, and CREDENTIALS is answered with an error below,
        // so a connection in this state stays in it.
        if (f.opcode != kCredentials && f.opcode <= kEvent) {
          return ProtocolError("Unexpected message " + name + ", expecting CREDENTIALS");
        }
        break;
      case Connection::State::kReady:
        if (f.opcode == kStartup || f.opcode == kCredentials) {
          return ProtocolError("Unexpected message " + name +
                               ", the connection is already initialized");
        }
        break;
    }
    // Shared by the body readers below; each request's body is read from offset 0.
    size_t pos = 0;
    switch (f.opcode) {
      case kStartup: {
        // The counter advances even when a per-connection startup reply is used, so those
        // connections still consume an index of script.startup.
        size_t index = startups++;
        if (auto it = script.connections.find(c.number);
            it != script.connections.end() && it->second.startup) {
          return *it->second.startup;
        }
        return Pick(script.startup, index);
      }
      case kOptions: return Pick(script.options, options_requests++);
      case kCredentials: return ErrorReply(0x0100, "Username and/or password are incorrect");
      // REGISTER is acknowledged with READY, and nothing here ever sends an EVENT.
      case kRegister: return Ready();
      case kPrepare: {
        std::string text;
        if (!ReadLongString(body, pos, text)) return ProtocolError("Malformed PREPARE body");
        auto it = script.statements.find(text);
        // An unscripted text fails before its prepare counter moves.
        if (it == script.statements.end()) return NoSuchStatement(text);
        size_t index = prepares[text]++;
        // With no scripted prepare replies, the id is derived from the text, so repeated PREPAREs
        // of one statement return the same id.
        Reply r = it->second.prepare.empty() ? PreparedResult(PreparedId(text))
                                             : Pick(it->second.prepare, index);
        // Only a result shaped like PreparedResult registers an id; a scripted error leaves an
        // EXECUTE of that id answered with Unprepared.
        RememberPrepared(r, text);
        return r;
      }
      case kExecute: {
        std::string id;
        if (!ReadShortBytes(body, pos, id)) return ProtocolError("Malformed EXECUTE body");
        auto known = prepared_texts.find(id);
        if (known == prepared_texts.end()) return Unprepared(id);
        // The id maps back to its text, so EXECUTE and QUERY of one statement share the executes
        // counter and the same scripted replies.
        return Executed(known->second);
      }
      case kQuery: {
        std::string text;
        if (!ReadLongString(body, pos, text)) return ProtocolError("Malformed QUERY body");
        return Executed(text);
      }
      default: return ProtocolError("Unknown opcode " + std::to_string(f.opcode));
    }
  }

  static Reply NoSuchStatement(std::string_view text) {
    return ErrorReply(0x2200, "fake node has no script for: " + std::string(text));
  }

  Reply Executed(const std::string& text) {
    auto it = script.statements.find(text);
    if (it == script.statements.end()) return NoSuchStatement(text);
    size_t index = executes[text]++;
    // One counter per statement text: an execute list of {A, B} answers A, then B, then B again on
    // every later call.
    return it->second.execute.empty() ? VoidResult() : Pick(it->second.execute, index);
  }

  // An answer of the kind Prepared makes its id known to EXECUTE.
  void RememberPrepared(const Reply& r, const std::string& text) {
    // Silent, raw or non-result replies carry no id to read.
    if (r.silent || !r.raw.empty() || r.opcode != kResult) return;
    // Reading starts after the four-byte kind int.
    size_t pos = 4;
    std::string id;
    // A body shorter than four bytes compares unequal here, so it registers nothing.
    if (r.body.compare(0, 4, Int(0x0004)) == 0 && ReadShortBytes(r.body, pos, id)) {
      prepared_texts[id] = text;
    }
  }

  void Send(const ConnectionPtr& c, const Reply& reply, int8_t request_stream) {
    // The listed connections are ended before this reply is queued. The connection being answered
    // is skipped even if it appears in the list.
    for (int number : reply.close_others) {
      auto it = connections.find(number);
      if (it == connections.end() || it->second == c) continue;
      ConnectionPtr other = it->second;
      End(*other, Ending::kClosedByNode);
    }
    // A silent reply keeps empty bytes and a filler of 0, yet still passes through the queue so
    // its After action follows earlier replies.
    Outgoing out{.after = reply.after};
    if (!reply.silent) {
      if (!reply.raw.empty()) {
        out.bytes = reply.raw;
      } else {
        // Uses the reply's own stream if it sets one, otherwise the request's stream.
        out.bytes = {static_cast<char>(reply.version), static_cast<char>(reply.flags),
                     static_cast<char>(reply.stream.value_or(request_stream)),
                     static_cast<char>(reply.opcode)};
        // Unless reply.length overrides it, the length counts the body plus the filler. A 10-byte
        // body with a filler of 100 announces 110, and WriteFiller sends the 100 zero bytes
        // afterwards.
        out.bytes += Big32(reply.length.value_or(
            static_cast<uint32_t>(reply.body.size() + reply.filler)));
        out.bytes += reply.body;
      }
      out.filler = reply.filler;
    }
    if (reply.delay.count() <= 0) {
      Enqueue(c, std::move(out));
      return;
    }
    // The handler captures the timer's shared_ptr, which keeps the timer alive until it fires.
    // io.stop() in Stop leaves pending timers unfired.
    auto timer = std::make_shared<asio::steady_timer>(io, reply.delay);
    timer->async_wait([this, c, timer, out = std::move(out)](std::error_code ec) mutable {
      // If the connection ended while the timer was waiting, the reply is dropped.
      if (!ec && !c->ended) Enqueue(c, std::move(out));
    });
  }

  void Enqueue(const ConnectionPtr& c, Outgoing out) {
    c->queue.push_back(std::move(out));
    if (!c->writing) WriteNext(c);
  }

  // The front entry stays in the queue until Finish pops it, so its bytes remain valid while the
  // async writes run. A silent entry's empty buffer completes at once.
  void WriteNext(const ConnectionPtr& c) {
    if (c->ended || c->queue.empty()) {
      c->writing = false;
      return;
    }
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->queue.front().bytes),
                      [this, c](std::error_code ec, size_t) {
                        if (c->ended) return;
                        if (ec) return End(*c, Ending::kByClient);
                        WriteFiller(c);
                      });
  }

  void WriteFiller(const ConnectionPtr& c) {
    // A single static buffer of zeros that is never written to, so every connection can send
    // filler from it.
    static const std::vector<char> kZeros(1 << 20);
    Outgoing& out = c->queue.front();
    if (out.filler == 0) return Finish(c);
    // A filler of 2.5 MiB is sent as 1 MiB, 1 MiB, then 0.5 MiB.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(out.filler, kZeros.size()));
    out.filler -= chunk;
    asio::async_write(c->socket, asio::buffer(kZeros.data(), chunk),
                      [this, c](std::error_code ec, size_t) {
                        if (c->ended) return;
                        if (ec) return End(*c, Ending::kByClient);
                        WriteFiller(c);
                      });
  }

  void Finish(const ConnectionPtr& c) {
    // The After action runs only once all of this reply's bytes and filler have been written.
    Reply::After after = c->queue.front().after;
    c->queue.pop_front();
    if (after == Reply::After::kClose) return End(*c, Ending::kClosedByNode);
    if (after == Reply::After::kReset) return End(*c, Ending::kResetByNode);
    WriteNext(c);
  }
};

FakeNode::FakeNode(Script script, NodeOptions options)
    : impl_(std::make_unique<Impl>(std::move(script), std::move(options))) {}

// Stop returns at once when the node is not running, so destroying an unstarted node joins no
// thread.
FakeNode::~FakeNode() { Stop(); }

// Binds, then listens and starts the first accept before the io thread starts, but only if the
// script allows a connection. With an accept limit of 0 the port stays bound but refuses
// connections until SetScript raises the limit.
MaybeError FakeNode::Start() {
  Impl& n = *impl_;
  if (n.running) return MakeError("fake node: already started");
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(n.options.address, ec);
  if (ec) return MakeError("fake node: bad address \"" + n.options.address + "\"");
  n.endpoint = tcp::endpoint(address, n.options.port);
  n.started = Clock::now();
  // Bind replaces endpoint with the bound address, so port() reports the real port when
  // options.port is 0.
  if (MaybeError err = n.Bind()) return err;
  if (n.MayAccept()) {
    n.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return MakeError("fake node: can't listen: " + ec.message());
    n.listening = true;
    n.Accept();
  }
  // running is set before the thread starts, so RunOnNode calls from then on post to io.
  n.running = true;
  n.thread = std::thread([&n] { n.io.run(); });
  return std::nullopt;
}

void FakeNode::Stop() {
  Impl& n = *impl_;
  if (!n.running) return;
  // The teardown runs on the node's thread, alongside no handler. End erases each connection, so
  // the loop ends once the map is empty. io.stop() then leaves any remaining handlers, such as
  // timers, unrun.
  asio::post(n.io, [&n] {
    std::error_code ignored;
    n.listening = false;
    n.acceptor.close(ignored);
    while (!n.connections.empty()) {
      ConnectionPtr c = n.connections.begin()->second;
      n.End(*c, Ending::kStopped);
    }
    n.io.stop();
  });
  n.thread.join();
  n.running = false;
}

// Reads endpoint directly; before Start it is default-constructed, so the port is 0.
uint16_t FakeNode::port() const { return impl_->endpoint.port(); }

// The new script applies to later requests. The counters are kept, so Pick indexes continue from
// where they were. If the node is running and the new limit allows another accept, listening
// resumes.
void FakeNode::SetScript(Script script) {
  Impl& n = *impl_;
  n.RunOnNode([&] {
    n.script = std::move(script);
    if (n.running && n.MayAccept()) n.StartListening();
  });
}

// A number that is not live is ignored. Any How other than kReset closes the connection
// gracefully.
void FakeNode::DropConnection(int number, Reply::After how) {
  Impl& n = *impl_;
  n.RunOnNode([&] {
    auto it = n.connections.find(number);
    if (it == n.connections.end()) return;
    ConnectionPtr c = it->second;
    n.End(*c, how == Reply::After::kReset ? Ending::kResetByNode : Ending::kClosedByNode);
  });
}

// Returns a copy taken under the lock, so the caller's view does not change as the node records
// more events.
History FakeNode::history() const {
  std::lock_guard lock(impl_->mu);
  return impl_->history;
}

// done is checked under the lock once at the start and again after each recorded event. Returns
// false if the timeout passes while done is still false.
bool FakeNode::WaitUntil(const std::function<bool(const History&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->history); });
}

}  // namespace census::fake_node
