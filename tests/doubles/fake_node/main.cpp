// fake_cql_node: a fake database node speaking the CQL native protocol, version 1, as a program of
// its own, for end-to-end tests and demonstrations.
//
// Usage: fake_cql_node [options]
//   --address ADDR        address to listen on (default 127.0.0.1)
//   --port PORT           port to listen on (default 9042; 0 picks a free one)
//   --scenario NAME       what the node does (default keyspaces):
//                           keyspaces           a healthy node: its release's system keyspaces
//                                               and three user keyspaces, or the --rows file's
//                           auth                asks for authentication (PasswordAuthenticator)
//                           refuse-v1           a 3.0+ node refusing protocol version 1 as its
//                                               release does (v4 framing, v1 framing, silence)
//                           no-table            has no system.schema_keyspaces
//                           silent              accepts connections, never answers
//                           syntax-error-local  the system.local check fails with a syntax error
//   --node-version X.Y.Z  the release imitated (default 2.1.8; 3.0.6 for refuse-v1). It decides
//                         the system keyspaces, the CQL versions STARTUP accepts, and whether
//                         system.local has broadcast_address (2.0.16+, 2.1.6+, 2.2).
//   --rows FILE           rows of system.schema_keyspaces in place of the release's: one row a
//                         line, four tab-separated fields (keyspace_name, strategy_class,
//                         strategy_options, durable_writes); \N is null; \\ \t \n \r \xHH
//                         are escapes; durable_writes "true" / "false" are the bytes 01 / 00,
//                         any other text is the value's bytes; # starts a comment line
//   --log FILE            write one line per event to FILE, as it happens:
//                           MS conn N accepted
//                           MS conn N received OPCODE stream S HEX-OF-THE-WHOLE-FRAME
//                           MS conn N leftover HEX        (an incomplete frame at the end)
//                           MS conn N closed by client | closed by node | reset by node |
//                                     closed at stop
//                         MS is milliseconds since the node started, N counts from 1.
//   --exit-after SECONDS  exit after this long (default 300)
//   --ignore-stdin        keep running at the end of standard input (by default the node
//                         exits when its standard input ends)
//
// Once ready it prints "listening on ADDR:PORT" and a line feed on standard output. Exit status 0
// after a normal end, 1 when it can't listen, 2 for bad options.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "tests/doubles/fake_node/fake_node.h"
#include "tests/doubles/fake_node/scenarios.h"

namespace {

using census::fake_node::FakeNode;
using census::fake_node::NodeOptions;
using census::fake_node::ScenarioOptions;

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 9042;
  std::string scenario = "keyspaces";
  std::string node_version;
  std::string rows_file;
  std::string log_file;
  long exit_after_seconds = 300;
  bool ignore_stdin = false;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "fake_cql_node: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: fake_cql_node [--address ADDR] [--port PORT] [--scenario NAME] "
               "[--node-version X.Y.Z] [--rows FILE] [--log FILE] [--exit-after SECONDS] "
               "[--ignore-stdin]\n");
  std::exit(2);
}

std::optional<long> ParseNumber(const std::string& text, long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ignore-stdin") {
      o.ignore_stdin = true;
      continue;
    }
    if (i + 1 >= argc) Usage("option " + arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--address") {
      o.address = value;
    } else if (arg == "--port") {
      std::optional<long> n = ParseNumber(value, 65535);
      if (!n) Usage("bad port \"" + value + "\"");
      o.port = static_cast<uint16_t>(*n);
    } else if (arg == "--scenario") {
      o.scenario = value;
    } else if (arg == "--node-version") {
      o.node_version = value;
    } else if (arg == "--rows") {
      o.rows_file = value;
    } else if (arg == "--log") {
      o.log_file = value;
    } else if (arg == "--exit-after") {
      std::optional<long> n = ParseNumber(value, 86400);
      if (!n) Usage("bad number of seconds \"" + value + "\"");
      o.exit_after_seconds = *n;
    } else {
      Usage("unknown option " + arg);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" alone on both targets.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  Options o = ParseOptions(argc, argv);

  ScenarioOptions scenario_options{.node_version = o.node_version};
  if (!o.rows_file.empty()) {
    std::ifstream in(o.rows_file, std::ios::binary);
    if (!in) Usage("can't read " + o.rows_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<census::fake_node::KeyspaceRow> rows;
    if (census::MaybeError err = census::fake_node::ParseKeyspaceRows(text, rows)) {
      Usage(o.rows_file + ": " + err->message);
    }
    scenario_options.keyspace_rows = std::move(rows);
  }
  census::fake_node::ScenarioResult scenario =
      census::fake_node::MakeScenario(o.scenario, scenario_options);
  if (scenario.err) Usage(scenario.err->message);

  std::FILE* log = nullptr;
  if (!o.log_file.empty()) {
    log = std::fopen(o.log_file.c_str(), "wb");
    if (!log) Usage("can't write " + o.log_file);
  }
  NodeOptions node_options{.address = o.address, .port = o.port};
  if (log) {
    node_options.log = [log](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), log);
      std::fputc('\n', log);
      std::fflush(log);
    };
  }
  FakeNode node(std::move(scenario.script), std::move(node_options));
  if (census::MaybeError err = node.Start()) {
    std::fprintf(stderr, "fake_cql_node: %s\n", err->message.c_str());
    return 1;
  }
  std::printf("listening on %s:%u\n", o.address.c_str(), static_cast<unsigned>(node.port()));
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable done;
  bool input_ended = false;
  if (!o.ignore_stdin) {
    // Left blocked in its read when the time runs out; the process ends without waiting for it.
    std::thread([&] {
      char buffer[256];
      while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
      }
      std::lock_guard lock(mu);
      input_ended = true;
      done.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(mu);
    done.wait_for(lock, std::chrono::seconds(o.exit_after_seconds), [&] { return input_ended; });
  }
  node.Stop();
  if (log) std::fclose(log);
  std::fflush(stdout);
  // Skips the C library's end-of-process flush, which could wait on the reader's lock of stdin.
  std::_Exit(0);
}
