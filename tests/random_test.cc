// Randomized end-to-end cases with a fixed seed, printed so that a failure
// can be replayed: EAGERREAD_TEST_SEED=N reruns with another.

#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "expected.h"
#include "fixtures.h"
#include "process.h"

namespace eagerread_test {
namespace {

constexpr unsigned kDefaultSeed = 20261220;
constexpr int kCases = 200;
// Stays below the default pipe capacity, so that every piece fits.
constexpr size_t kMaxPipeData = 60000;

// Each test seeds a generator of its own from this, so its cases do not depend on which tests ran
// before it.
unsigned Seed() {
  return TestSeed(kDefaultSeed);
}

// A number from 0 to n - 1.
size_t Below(std::mt19937& rng, size_t n) {
  // The upper bound is inclusive, so n must be at least 1: 0 would wrap to the largest size_t.
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Sizes cluster around multiples of the chunk, where faults hide.
size_t RandomSize(std::mt19937& rng) {
  if (rng() % 2 == 0)
    return Below(rng, 5 * kChunk + 1);
  // Gives 0 to 5 whole chunks, moved by -2 to +2 bytes: draws of 3 and 1 yield 3 * kChunk - 1.
  // Totals of 0 and 1 stay as they are, since subtracting 2 would wrap.
  size_t size = Below(rng, 6) * kChunk + Below(rng, 5);
  return size >= 2 ? size - 2 : size;
}

TEST(Randomized, RegularFilesCopyExactly) {
  std::mt19937 rng(Seed());
  TempDir dir;
  for (int i = 0; i < kCases; ++i) {
    size_t size = RandomSize(rng);
    std::string data = PatternBytes(size, static_cast<unsigned>(rng()));
    SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(size) +
                 " bytes");
    WriteFile(dir / "f", data);
    RunResult r = RunOn(dir / "f");
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.out.size(), data.size());
    // Compared as a bool so that a mismatch does not print both strings in full.
    ASSERT_TRUE(r.out == data);
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.err, "");
  }
}

TEST(Randomized, NamedPipesFedInPieces) {
  std::mt19937 rng(Seed());
  TempDir dir;
  for (int i = 0; i < kCases; ++i) {
    std::string path = dir / ("fifo" + std::to_string(i));
    NamedPipe fifo(path);
    // The pipe is filled before the tool starts, with no reader draining it meanwhile, so the
    // total must stay within its capacity.
    fifo.OpenWriter();
    std::string written;
    size_t pieces = Below(rng, 9);
    for (size_t p = 0; p < pieces; ++p) {
      size_t room = kMaxPipeData - written.size();
      std::string piece =
          PatternBytes(Below(rng, room < 6000 ? room + 1 : 6001),
                       static_cast<unsigned>(rng()));
      fifo.Write(piece);
      written += piece;
    }
    bool keep_open = rng() % 2 == 0;
    if (!keep_open)
      fifo.CloseWriter();
    SCOPED_TRACE("case " + std::to_string(i) + ", " +
                 std::to_string(written.size()) + " bytes in " +
                 std::to_string(pieces) + " pieces, writer " +
                 (keep_open ? "kept open" : "closed"));
    RunResult r = RunOn(path);
    // With a writer left, the emptied FIFO has no end, so the tool adds its message to standard
    // output and fails; with none it meets end of file and exits 0.
    std::string want = keep_open ? written + kWouldBlock : written;
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.out.size(), want.size());
    ASSERT_TRUE(r.out == want);
    ASSERT_EQ(r.exit_status, keep_open ? kFailure : 0);
    ASSERT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace eagerread_test
