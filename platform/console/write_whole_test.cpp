// The write loop: pieces that fit a 32-bit count for texts of 4 GiB and more, short writes resumed
// where they stopped, and the failures that end a write.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/console/write_whole.h"

namespace census::console {
namespace {

struct Call {
  size_t offset;
  size_t count;
  bool operator==(const Call&) const = default;
};

// A writer that takes up to `take` units of each call (all of it when `take` is 0) and records the
// calls; nothing is allocated, so texts of any size can be written.
struct RecordingWriter {
  size_t take = 0;
  std::vector<Call> calls;
  WriteStep operator()(size_t offset, size_t count) {
    calls.push_back({offset, count});
    return WriteStep{take == 0 ? count : std::min(take, count), ""};
  }
};

TEST(WriteWhole, SplitsLongTextsIntoPiecesThatFitAThirtyTwoBitCount) {
  const size_t kGiB = size_t{1} << 30;
  const struct {
    const char* title;
    size_t size;
    std::vector<Call> calls;
  } cases[] = {
      {"nothing to write", 0, {}},
      {"one byte", 1, {{0, 1}}},
      {"exactly one piece", kGiB, {{0, kGiB}}},
      {"one byte over a piece", kGiB + 1, {{0, kGiB}, {kGiB, 1}}},
      // 4,294,967,301 bytes: a single DWORD count would have taken 5 of them.
      {"4 GiB and 5 bytes",
       4 * kGiB + 5,
       {{0, kGiB}, {kGiB, kGiB}, {2 * kGiB, kGiB}, {3 * kGiB, kGiB}, {4 * kGiB, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingWriter writer;
    EXPECT_EQ(WriteWhole(c.size, "/dev/stdout", writer), std::nullopt);
    EXPECT_EQ(writer.calls, c.calls);
    for (const Call& call : writer.calls) {
      EXPECT_LE(call.count, size_t{std::numeric_limits<uint32_t>::max()});
    }
  }
}

TEST(WriteWhole, ResumesAShortWriteWhereItStopped) {
  RecordingWriter writer{.take = 4};
  EXPECT_EQ(WriteWhole(10, "/dev/stdout", writer), std::nullopt);
  EXPECT_EQ(writer.calls, (std::vector<Call>{{0, 10}, {4, 6}, {8, 2}}));
}

TEST(WriteWhole, EndsOnAFailureOrAWriteThatTakesNothing) {
  int calls = 0;
  MaybeError failed = WriteWhole(10, "/dev/stderr", [&](size_t, size_t) {
    return ++calls == 1 ? WriteStep{3, ""} : WriteStep{0, "The pipe is being closed."};
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "write /dev/stderr: The pipe is being closed.");
  EXPECT_EQ(calls, 2);

  calls = 0;
  MaybeError stalled = WriteWhole(10, "/dev/stdout", [&](size_t, size_t) {
    ++calls;
    return WriteStep{0, ""};
  });
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->message, "write /dev/stdout: short write");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace census::console
