// Reads a Rows result of N keyspace rows through the CQL client from a fake node that runs in a
// child process, and prints one JSON line: the time from the statement to the closed iterator, the
// result's size on the wire, and how far the client's resident memory rose above what it held
// with the session open.
//
//   cql_rows_bench ROWS
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cql/cql.h"
#include "tests/doubles/fake_node/fake_node.h"
#include "tests/doubles/fake_node/scenarios.h"

namespace {

namespace fake = census::fake_node;

struct NodeInfo {
  uint16_t port = 0;
  uint64_t wire_bytes = 0;  // the whole RESULT frame: header and body
};

std::string KeyspaceName(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "ks%07zu", i);
  return name;
}

// The child: serves the rows until the parent closes `control`, then exits.
[[noreturn]] void ServeRows(size_t rows, int report_fd, int control_fd) {
  std::vector<fake::KeyspaceRow> table;
  table.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    table.push_back({KeyspaceName(i), "org.apache.cassandra.locator.SimpleStrategy",
                     R"({"replication_factor":"3"})", std::string(1, i % 2 ? '\0' : '\1')});
  }
  fake::Reply answer = fake::RowsResult(fake::KeyspaceRowSet(std::move(table)));
  NodeInfo info{0, 8 + answer.body.size()};
  fake::Script script;
  script.statements[std::string(fake::kKeyspacesStatement)] =
      fake::StatementScript{.execute = {std::move(answer)}};
  fake::FakeNode node(std::move(script));
  if (census::MaybeError err = node.Start()) {
    std::fprintf(stderr, "cql_rows_bench: the fake node cannot start: %s\n", err->message.c_str());
    std::_Exit(1);
  }
  info.port = node.port();
  if (write(report_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) std::_Exit(1);
  char byte;
  while (read(control_fd, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cql_rows_bench ROWS\n");
    return 2;
  }
  const size_t rows = std::strtoull(argv[1], nullptr, 10);
  signal(SIGPIPE, SIG_IGN);
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) return 1;
  // The node is forked before this process starts any thread, and its rows are built only in the
  // child, so that none of its memory is counted here.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(control[1]);
    ServeRows(rows, report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);
  NodeInfo info;
  if (read(report[0], &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    std::fprintf(stderr, "cql_rows_bench: the fake node did not start\n");
    return 1;
  }

  census::cql::SetDiagnosticSink([](std::string_view line) {
    std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
  });
  census::cql::ClusterConfig config = census::cql::NewCluster({"127.0.0.1"});
  config.port = info.port;
  config.cql_version = "3.0.5";
  config.timeout = std::chrono::seconds(10);
  census::cql::SessionResult opened = census::cql::CreateSession(config);
  if (opened.err) {
    std::fprintf(stderr, "cql_rows_bench: %s\n", opened.err->message.c_str());
    return 1;
  }

  // With the session open, its connections and tasks are in place: the peak from here on is what
  // reading the result costs. Writing 5 to clear_refs resets the peak to the current size.
  const long baseline_kib = StatusKib("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  const auto start = std::chrono::steady_clock::now();
  census::cql::Iter iter = census::cql::Query(*opened.session, fake::kKeyspacesStatement);
  std::string name, strategy_class, strategy_options;
  bool durable_writes = false;
  size_t scanned = 0, durable = 0;
  std::string last_name;
  while (iter.Scan({&name, &strategy_class, &strategy_options, &durable_writes})) {
    ++scanned;
    durable += durable_writes;
    if (scanned == rows) last_name = name;
  }
  census::MaybeError err = iter.Close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kib = StatusKib("VmHWM");

  if (err) {
    std::fprintf(stderr, "cql_rows_bench: %s\n", err->message.c_str());
    return 1;
  }
  if (scanned != rows || durable != (rows + 1) / 2 || (rows > 0 && last_name != KeyspaceName(rows - 1))) {
    std::fprintf(stderr, "cql_rows_bench: read %zu rows of %zu, not the rows the node sent\n", scanned,
                 rows);
    return 1;
  }
  std::printf(
      "{\"rows\":%zu,\"wire_bytes\":%llu,\"seconds\":%.6f,\"baseline_kib\":%ld,\"peak_kib\":%ld,"
      "\"peak_increase_kib\":%ld}\n",
      rows, static_cast<unsigned long long>(info.wire_bytes), seconds, baseline_kib, peak_kib,
      peak_kib - baseline_kib);
  std::fflush(stdout);
  close(control[1]);
  int status;
  waitpid(child, &status, 0);
  // The session is left open, as the keyspace plugin leaves it; the process end closes it.
  std::_Exit(0);
}
