// Decoder time over replication options texts of 10 bytes to 10 MB: objects of string members with
// escapes, surrogate pairs, raw UTF-8, an invalid byte and null members, reported as input bytes
// per second so that the time per byte shows whether decoding stays linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchmark_main.h"
#include "platform/json/json_decode.h"

namespace {

constexpr const char* kValues[] = {
    R"("3")",
    R"("org.apache.cassandra.locator.NetworkTopologyStrategy")",
    R"("caf\u00e9 \ud83d\ude00 \"quoted\" \\ \/ \n\t")",
    "\"raw caf\xc3\xa9 and \xff\"",
    "null",
};

// An options object of at least `size` bytes (exactly {"dc":"3"} below 20 bytes): member i is
// named "dc<i>" and has the value kValues[i % 5].
std::string OptionsText(size_t size) {
  if (size < 20) return R"({"dc":"3"})";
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

// What the decoder's result costs without any text to read: the same members, decoded beforehand
// and laid out one after another, made into strings and put into a new map in the text's order,
// and the map dropped. Where this floor's time per member grows with the map, the growth comes
// from the map and the memory under it, not from the decoder.
void BM_MapFloor(benchmark::State& state) {
  const std::string text = OptionsText(static_cast<size_t>(state.range(0)));
  std::optional<std::map<std::string, std::string>> decoded;
  if (census::json::DecodeStringMap(text, decoded) || !decoded) {
    state.SkipWithError("the decoder refused the options text");
    return;
  }
  // The decoded members back in the text's order: "dc" then the member's number.
  std::vector<const std::pair<const std::string, std::string>*> order(decoded->size());
  for (const auto& member : *decoded) {
    order[member.first.size() == 2 ? 0 : std::stoul(member.first.substr(2))] = &member;
  }
  std::string pool;
  std::vector<std::pair<size_t, size_t>> lengths;
  for (const auto* member : order) {
    pool += member->first;
    pool += member->second;
    lengths.emplace_back(member->first.size(), member->second.size());
  }
  for (auto _ : state) {
    std::map<std::string, std::string> map;
    const char* at = pool.data();
    for (const auto& [key_length, value_length] : lengths) {
      std::string key(at, key_length);
      std::string value(at + key_length, value_length);
      at += key_length + value_length;
      map.insert_or_assign(std::move(key), std::move(value));
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["members"] = static_cast<double>(lengths.size());
}

// Each size of the decoder next to the floor of the same size, so that the two are timed close
// together whatever the machine is doing.
void Register() {
  for (const int64_t size : {10, 1000, 100000, 10000000}) {
    benchmark::RegisterBenchmark("BM_DecodeOptions", BM_DecodeOptions)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_MapFloor", BM_MapFloor)->Arg(size)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return census::bench::RunBenchmarks(argc, argv, Register);
}
