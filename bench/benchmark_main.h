// The main function of a Google Benchmark program whose benchmarks are registered at run time, in
// the order they are to run.
#pragma once

#include <benchmark/benchmark.h>

namespace census::bench {

inline int RunBenchmarks(int argc, char** argv, void (*register_benchmarks)()) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace census::bench
