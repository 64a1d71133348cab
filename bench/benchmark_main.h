// The main function of the Google Benchmark programs whose figures compare sizes. A shared
// machine's speed drifts, even from one second to the next, so sizes timed apart are not
// comparable: the program registers its benchmarks `--rounds=N` times over (one by default), and
// each round times every size, and the floor beside it, within a second or so of each other.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace census::bench {

inline int RunBenchmarks(int argc, char** argv, void (*register_round)()) {
  int rounds = 1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  for (int round = 0; round < rounds; ++round) register_round();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace census::bench
