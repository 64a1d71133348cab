// Decoder time over replication options texts of 10 bytes to 10 MB: objects of string members with
// escapes, surrogate pairs, raw UTF-8, an invalid byte and null members, reported as input bytes
// per second so that the time per byte shows whether decoding stays linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json/json_decode.h"

namespace {

// An options object of at least `size` bytes (exactly {"dc":"3"} below 20 bytes).
std::string OptionsText(size_t size) {
  if (size < 20) return R"({"dc":"3"})";
  const char* const kValues[] = {
      R"("3")",
      R"("org.apache.cassandra.locator.NetworkTopologyStrategy")",
      R"("caf\u00e9 \ud83d\ude00 \"quoted\" \\ \/ \n\t")",
      "\"raw caf\xc3\xa9 and \xff\"",
      "null",
  };
  std::string text = "{";
  for (size_t i = 0; text.size() < size; ++i) {
    if (i > 0) text += i % 3 == 0 ? ",\n  " : ",";
    text += "\"dc" + std::to_string(i) + "\":" + kValues[i % 5];
  }
  text += "}";
  return text;
}

void BM_DecodeOptions(benchmark::State& state) {
  const std::string text = OptionsText(static_cast<size_t>(state.range(0)));
  size_t members = 0;
  for (auto _ : state) {
    std::optional<std::map<std::string, std::string>> out;
    census::MaybeError err = census::json::DecodeStringMap(text, out);
    if (err || !out) {
      state.SkipWithError("the decoder refused the options text");
      return;
    }
    members = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["members"] = static_cast<double>(members);
}

BENCHMARK(BM_DecodeOptions)
    ->Arg(10)->Arg(1000)->Arg(100000)->Arg(10000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
