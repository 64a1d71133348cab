// Encoder throughput: lists of 1, 1,000 and 100,000 node-status-shaped Records whose texts are full
// of bytes that must be escaped, reported as bytes of JSON output per second; and the memory floor
// under it: reading every key and text of the same Records into a string as long as the JSON.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/benchmark_main.h"
#include "platform/json/json_encode.h"

namespace {

using census::json::Object;
using census::json::ObjectList;

// Every kind of escape the encoder writes, and plain runs between them: quotes, backslashes, line
// ends and tabs, other control bytes, HTML characters, U+2028, accented letters, an invalid byte.
const char* const kTexts[] = {
    "<Test Cluster> & \"prod\"\r",
    "dc1\t\\rack\\\x01\x1b <eu-west> \xe2\x80\xa8 caf\xc3\xa9",
    "rack1\r\n\x7f \xff\xfe & <>",
    "org.apache.cassandra.dht.Murmur3Partitioner & \xe2\x80\xa9 \xf0\x9f\x98\x80 \"q\"",
};

ObjectList MakeRecords(int64_t count) {
  std::vector<Object> records;
  records.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    records.push_back(Object{
        {"id", kTexts[i % 4] + n},
        {"compaction_throughput_mb", std::string("16<") + n},
        {"heap_max_mb", std::string("8029.0 & ") + kTexts[(i + 1) % 4]},
        {"datacenter", kTexts[(i + 2) % 4]},
        {"rack", kTexts[(i + 3) % 4] + n},
        {"nodes_up", i},
        {"nodes_down", -i},
        {"durable_writes", i % 2 == 0},
    });
  }
  return records;
}

void BM_EncodeRecords(benchmark::State& state) {
  const ObjectList records = MakeRecords(state.range(0));
  size_t output_bytes = 0;
  for (auto _ : state) {
    census::json::Encoded encoded = census::json::Encode(records);
    if (encoded.err) {
      state.SkipWithError("the encoder failed");
      return;
    }
    output_bytes = encoded.text.size();
    benchmark::DoNotOptimize(encoded.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(output_bytes) * state.iterations());
  state.counters["output_bytes"] = static_cast<double>(output_bytes);
}

// What any encoder must do at least: touch every byte of the Records and write as many bytes as
// the JSON text holds, into a string made for the run. Where this floor's time per byte grows
// with the list, the growth comes from the memory, not from the encoder.
void BM_MemoryFloor(benchmark::State& state) {
  const ObjectList records = MakeRecords(state.range(0));
  const size_t output_bytes = census::json::Encode(records).text.size();
  for (auto _ : state) {
    std::string out;
    out.reserve(output_bytes);
    for (const Object& record : *records) {
      for (const auto& [key, value] : record) {
        out += key;
        if (const auto* text = std::get_if<std::string>(&value)) out += *text;
      }
    }
    out.resize(output_bytes, ' ');
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(output_bytes) * state.iterations());
  state.counters["output_bytes"] = static_cast<double>(output_bytes);
}

// Each size of the encoder next to the floor of the same size, so that the two are timed close
// together whatever the machine is doing.
void Register() {
  for (const int64_t size : {1, 1000, 100000}) {
    benchmark::RegisterBenchmark("BM_EncodeRecords", BM_EncodeRecords)->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_MemoryFloor", BM_MemoryFloor)->Arg(size)->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return census::bench::RunBenchmarks(argc, argv, Register);
}
