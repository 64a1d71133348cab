// Time of GetFirstMatch and GetAllMatches with the node status plugin's seven patterns over node
// tool outputs of 10 to 1,000,000 node lines, of two kinds: a realistic status table (the first
// matches stand at its end) and a text of near misses. Bytes per second show whether the time
// per megabyte stays flat as the text grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "bench/benchmark_main.h"
#include "bench/node_tool_text.h"
#include "external_plugin_utils/helpers.h"

namespace {

using namespace census::bench;

// Each text is built once and kept: the largest are some tens of megabytes.
const std::string& Text(const std::string& kind, size_t lines) {
  static std::map<std::pair<std::string, size_t>, std::string> texts;
  auto [it, inserted] = texts.try_emplace({kind, lines});
  if (inserted) it->second = kind == "status" ? StatusText(lines) : NearMissText(lines);
  return it->second;
}

void FirstMatch(benchmark::State& state, const char* pattern, std::string kind) {
  const std::string& text = Text(kind, static_cast<size_t>(state.range(0)));
  size_t found = 0;
  for (auto _ : state) {
    external_plugin_utils::Match match = external_plugin_utils::GetFirstMatch(text, pattern);
    found = match.size();
    benchmark::DoNotOptimize(match.data());
  }
  // The status text ends with a line for every first-match pattern; the near misses hold none.
  if ((found != 0) != (kind == "status")) state.SkipWithError("unexpected match result");
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void AllMatches(benchmark::State& state, const char* pattern, std::string kind) {
  const std::string& text = Text(kind, static_cast<size_t>(state.range(0)));
  size_t count = 0;
  for (auto _ : state) {
    external_plugin_utils::MatchList matches = external_plugin_utils::GetAllMatches(text, pattern);
    count = matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  if (state.range(0) >= 1000 && count == 0) state.SkipWithError("no matches found");
  state.counters["matches"] = static_cast<double>(count);
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void Register() {
  const std::pair<const char*, const char*> first[] = {
      {"name", kNamePattern},        {"compaction", kCompactionPattern},
      {"heap", kHeapPattern},        {"datacenter", kDataCenterPattern},
      {"rack", kRackPattern},
  };
  const std::pair<const char*, const char*> all[] = {{"up", kUpPattern}, {"down", kDownPattern}};
  for (const char* kind : {"status", "nearmiss"}) {
    for (const auto& [label, pattern] : first) {
      benchmark::RegisterBenchmark(
          (std::string("GetFirstMatch/") + label + "/" + kind).c_str(),
          [pattern = pattern, kind = std::string(kind)](benchmark::State& s) {
            FirstMatch(s, pattern, kind);
          })
          ->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    }
    for (const auto& [label, pattern] : all) {
      benchmark::RegisterBenchmark(
          (std::string("GetAllMatches/") + label + "/" + kind).c_str(),
          [pattern = pattern, kind = std::string(kind)](benchmark::State& s) {
            AllMatches(s, pattern, kind);
          })
          ->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return census::bench::RunBenchmarks(argc, argv, Register);
}
