// The main function of the Google Benchmark programs whose figures compare sizes. A shared
// machine's speed drifts, even from one second to the next, so sizes timed apart are not
// comparable: the program registers its benchmarks `--rounds=N` times over (one by default), and
// each round times every size, and the floor beside it, within a second or so of each other.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace census::bench {

inline int RunBenchmarks(int argc, char** argv, void (*register_round)()) {
  // glibc keeps freed blocks of up to 32 MiB in its heap but maps every larger one fresh from the
  // system, so the smaller sizes' texts and copies would be timed in warm memory and the largest
  // in new pages, whose cost on a virtual machine swings with the host. With both thresholds fixed
  // high, every size reuses the process's own memory.
#if defined(__GLIBC__)
  if (mallopt(M_MMAP_THRESHOLD, 1 << 30) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1) {
    std::fprintf(stderr, "%s: glibc refused the allocation thresholds\n", argv[0]);
    return 1;
  }
#endif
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
