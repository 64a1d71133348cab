// Running a statement (PREPARE then EXECUTE) and scanning the rows of its result.
#include <limits>

#include "platform/cql/scan.h"
#include "platform/cql/session.h"

namespace census::cql {
namespace {

struct Reply {
  // Set when the request itself failed; frame is then not used by ExpectResult.
  MaybeFailure failure;
  Frame frame;
};

Reply SendSync(Session& session, const std::shared_ptr<Connection>& conn, Opcode opcode,
               std::string body) {
  // Turns the callback from conn->Request into the value that session.Await returns. The body is
  // moved into the request.
  return session.Await<Reply>([&](auto complete) {
    conn->Request(opcode, std::move(body), [complete](MaybeFailure failure, Frame frame) {
      complete(Reply{std::move(failure), std::move(frame)});
    });
  });
}

// The RESULT that answers `request`, or why there is none: the node's ERROR, or anything else.
StatementResult ExpectResult(Reply reply, const char* request) {
  StatementResult out;
  // A transport failure is passed on unchanged, before the frame is read.
  if (reply.failure) {
    out.failure = std::move(reply.failure);
    return out;
  }
  uint8_t opcode = reply.frame.header.opcode;
  Parsed<std::string> body = MessageBody(std::move(reply.frame));
  if (body.err) {
    // MessageBody errors, such as a short tracing id or an unagreed compression, count as protocol
    // failures.
    out.failure = Failure{FailureKind::kProtocol, body.err->message};
  } else if (opcode == static_cast<uint8_t>(Opcode::kError)) {
    Parsed<NodeError> node = ParseError(body.value);
    if (node.err) {
      out.failure = Failure{FailureKind::kProtocol, node.err->message};
    } else {
      // The message is copied before node.value is moved into the same Failure, so it is never
      // read from a moved-from object.
      std::string message = node.value.message;
      // The whole NodeError is kept so that callers can test its code, as RunStatement does for an
      // unprepared statement.
      out.failure = Failure{FailureKind::kNode, std::move(message), std::move(node.value)};
    }
  } else if (opcode == static_cast<uint8_t>(Opcode::kResult)) {
    Parsed<Result> result = ParseResult(std::move(body.value));
    if (result.err) {
      out.failure = Failure{FailureKind::kProtocol, result.err->message};
    } else {
      out.result = std::move(result.value);
    }
  } else {
    // Any opcode other than ERROR or RESULT is a protocol failure that names both opcodes.
    out.failure = Failure{FailureKind::kProtocol,
                          "unexpected " + OpcodeName(opcode) + " in answer to " + request};
  }
  return out;
}

Failure UnexpectedKind(const Result& result, const char* request) {
  return Failure{FailureKind::kProtocol, "unexpected RESULT of kind " +
                                             std::to_string(static_cast<int32_t>(result.kind)) +
                                             " in answer to " + request};
}

}  // namespace

StatementResult RunStatement(Session& session, const std::shared_ptr<Connection>& conn,
                             std::string_view statement, Consistency consistency) {
  // PrepareBody writes a [long string] whose 4-byte length is signed, so a longer statement cannot
  // be framed.
  if (statement.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return StatementResult{Failure{FailureKind::kProtocol, "statement too long"}, {}};
  }
  // At most two PREPAREs are sent: the second only after the node answers the first EXECUTE with
  // an unprepared error.
  for (int attempt = 0;; ++attempt) {
    StatementResult prepared =
        ExpectResult(SendSync(session, conn, Opcode::kPrepare, PrepareBody(statement)), "PREPARE");
    if (prepared.failure) return prepared;
    if (prepared.result.kind != ResultKind::kPrepared) {
      return StatementResult{UnexpectedKind(prepared.result, "PREPARE"), {}};
    }
    StatementResult executed = ExpectResult(
        SendSync(session, conn, Opcode::kExecute, ExecuteBody(prepared.result.prepared_id, consistency)),
        "EXECUTE");
    // On attempt 1 the unprepared error is returned like any other failure.
    if (executed.failure && executed.failure->kind == FailureKind::kNode &&
        executed.failure->node.code == kErrorUnprepared && attempt == 0) {
      continue;  // the node forgot the statement: prepare it again, once
    }
    // Rows, void and the other kinds pass through; only a PREPARED kind is wrong as the answer to
    // an EXECUTE.
    if (!executed.failure && executed.result.kind == ResultKind::kPrepared) {
      return StatementResult{UnexpectedKind(executed.result, "EXECUTE"), {}};
    }
    return executed;
  }
}

struct Iter::State {
  // Owns the decoded rows; next is the index of the row the next Scan reads.
  Rows rows;
  size_t next = 0;
  MaybeError err;
};

Iter::Iter() : state_(std::make_unique<State>()) {}
Iter::~Iter() = default;
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&&) noexcept = default;

bool Iter::Scan(std::initializer_list<ScanTarget> targets) {
  // state_ is null after a move, and an earlier error stops all further scans.
  if (!state_ || state_->err || state_->next >= state_->rows.row_count) return false;
  if (MaybeError err = ScanRow(state_->rows, state_->next, targets)) {
    // The error is kept so that Close can report it, and every later Scan returns false.
    state_->err = std::move(err);
    return false;
  }
  ++state_->next;
  return true;
}

// Returns nothing when the rows simply ran out.
MaybeError Iter::Close() { return state_ ? state_->err : std::nullopt; }

Iter Query(Session& session, std::string_view statement) {
  Iter iter;
  auto conn = session.Await<std::shared_ptr<Connection>>(
      [&](auto complete) { complete(session.PickConnection()); });
  if (!conn) {
    iter.state_->err = MakeError("no connections available in the session's pool");
    return iter;
  }
  StatementResult result = RunStatement(session, conn, statement, session.config().consistency);
  if (result.failure) {
    iter.state_->err = MakeError(result.failure->message);
  } else if (result.result.kind == ResultKind::kRows) {
    iter.state_->rows = std::move(result.result.rows);
  }
  return iter;
}

}  // namespace census::cql
