// What of the others that share the caller's O_DIRECT description: a
// lease the caller holds, siblings that toggle its flags or set their own,
// and copies beside the tool? The lease is neither broken nor signalled;
// no copy loses a byte; an appended file's shared offset ends at the
// file's end; and O_DIRECT that a sibling took off stays off until the
// sibling puts it back.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "direct_output.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

// A caller may hold a write lease on its output, to learn when another
// process opens the file. Any open breaks it, even one that fails: the
// holder is sent SIGIO, and loses the lease. A copy whose end O_DIRECT
// refuses must leave both alone.
TEST(Output, LeaseOnOutputIsKept) {
  TempDir dir;
  const std::string before(100, 'x');
  std::string data = PatternBytes(kChunk + 1, 8);
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  sigset_t io;
  sigset_t old;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &io, &old), 0);
  ASSERT_EQ(fcntl(out.get(), F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  RunOptions o = Args({dir / "data"});
  o.stdout_fd = out.get();
  RunResult r = Spawn(o);
  int lease = fcntl(out.get(), F_GETLEASE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool signalled = sigismember(&pending, SIGIO) == 1;
  // Let go of the lease before the file is read back, which would break it.
  ASSERT_EQ(fcntl(out.get(), F_SETLEASE, F_UNLCK), 0);
  if (signalled) {
    const timespec now = {0, 0};
    sigtimedwait(&io, nullptr, &now);
  }
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
  ExpectExit(r, "", 0);
  EXPECT_EQ(lease, F_WRLCK);
  EXPECT_FALSE(signalled);
  EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR),
            static_cast<off_t>(before.size() + data.size()));
}

// What another process sharing the description does to its flags, in a
// loop, while the copies run.
enum class Sibling {
  // What the tool itself does for a refused write: take O_DIRECT off if
  // it is on, then put it back onto the flags as they are now.
  kTogglesDirect,
  // What a parent does to set a flag of its own, in the usual way.
  kSetsNonBlocking,
};

// Runs the sibling's loop in a child until stop is set.
pid_t StartSibling(int fd, Sibling sibling, const volatile int* stop) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  while (*stop == 0) {
    int flags = fcntl(fd, F_GETFL);
    if (sibling == Sibling::kSetsNonBlocking) {
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if ((flags & O_DIRECT) != 0) {
      fcntl(fd, F_SETFL, flags & ~O_DIRECT);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT);
    }
  }
  _exit(0);
}

struct SharedCase {
  const char* name;
  bool append;
  Sibling sibling;
};

// Copies that share one O_DIRECT description with other processes, each
// writing off a block. An appended file must keep its flags as the others
// set them; at a shared offset the copies take O_DIRECT off and put it
// back around each other's writes, and must not take a moment of another's
// for a real refusal. The races need repeats to show.
TEST(Output, SharedDirectIoLosesNothing) {
  constexpr int kRounds = 10;
  constexpr int kCopies = 3;
  constexpr size_t kSize = size_t{2} << 20;
  const SharedCase cases[] = {
      {"appended-sibling-toggles", true, Sibling::kTogglesDirect},
      {"appended-parent-sets-its-flag", true, Sibling::kSetsNonBlocking},
      {"shared-offset-sibling-toggles", false, Sibling::kTogglesDirect},
  };
  TempDir dir;
  // Each copy's bytes carry its number in their top two bits, so that it
  // can be picked out of the interleaved output.
  std::string inputs[kCopies];
  for (int i = 0; i < kCopies; ++i) {
    std::string pattern = PatternBytes(kSize, static_cast<unsigned>(i));
    inputs[i].resize(kSize);
    std::transform(
        pattern.begin(), pattern.end(), inputs[i].begin(),
        [i](char c) { return static_cast<char>((c & 0x3F) | (i << 6)); });
    WriteFile(dir / std::to_string(i), inputs[i]);
  }
  const std::string before(100, static_cast<char>(0xC0));
  // Shared with the sibling, which stops once it is set. An anonymous
  // mapping takes no descriptor: -1 is what mmap() asks for there.
  auto* stop = static_cast<volatile int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
           // cppcheck-suppress invalidFunctionArg
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const SharedCase& c : cases) {
    // Each case stops at its first failing round.
    const int failures_before = result.total_part_count();
    for (int round = 0;
         round < kRounds && result.total_part_count() == failures_before;
         ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      WriteFile(dir / "out", before);
      Fd out = OpenDirectAfter(dir / "out", c.append);
      if (out.get() == -1)
        GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                     << std::strerror(errno);
      *stop = 0;
      pid_t sibling = StartSibling(out.get(), c.sibling, stop);
      ASSERT_GT(sibling, 0) << std::strerror(errno);
      Child children[kCopies];
      for (int i = 0; i < kCopies; ++i) {
        RunOptions o = Args({dir / std::to_string(i)});
        o.stdout_fd = out.get();
        children[i] = Start(o);
      }
      RunResult results[kCopies];
      for (int i = 0; i < kCopies; ++i)
        results[i] = Finish(children[i]);
      *stop = 1;
      ASSERT_EQ(waitpid(sibling, nullptr, 0), sibling);
      for (const RunResult& r : results)
        ExpectExit(r, "", 0);
      std::string got = ReadFile(dir / "out");
      ASSERT_EQ(got.substr(0, before.size()), before);
      std::string picked[kCopies];
      for (size_t at = before.size(); at < got.size(); ++at) {
        int copy = (static_cast<unsigned char>(got[at]) >> 6) % kCopies;
        picked[copy] += got[at];
      }
      for (int i = 0; i < kCopies; ++i)
        EXPECT_TRUE(SameBytes(inputs[i], picked[i])) << "copy " << i;
      EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    }
  }
  munmap(const_cast<int*>(stop), sizeof(int));
}

// Copies that share one appended O_DIRECT description each write what it
// refuses through a description of their own, then move the shared
// offset: to the file's end, where an appending writer leaves it, not to
// where their own write ended. The first is held at that move while two
// more copy, and the offset still ends at the file's size.
TEST_F(SystemCalls, SiblingsLeaveTheOffsetAtTheEnd) {
  constexpr char kHold[] = "2000000";
  constexpr int kCopies = 3;
  const std::string before(100, 'x');
  TempDir dir;
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  std::string want = before;
  for (int i = 0; i < kCopies; ++i) {
    std::string data = PatternBytes(100, static_cast<unsigned>(i));
    WriteFile(dir / std::to_string(i), data);
    want += data;
  }
  RunOptions first = Traced(dir / "trace", "fcntl,write,lseek", {dir / "0"});
  first.stdout_fd = out.get();
  Child held = StartHeldAt(first, dir / "trace", {"lseek", 1}, kHold);
  ASSERT_NE(held.pid, -1) << ReadFile(dir / "trace");
  for (int i = 1; i < kCopies; ++i) {
    RunOptions o = Args({dir / std::to_string(i)});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
  }
  ASSERT_TRUE(StillHeldAt(dir / "trace", {"lseek", 1}))
      << "the others took longer than the hold: " << ReadFile(dir / "trace");
  ExpectExit(Finish(held), "", 0);
  EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
  EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
}

struct SiblingOffCase {
  const char* name;
  const char* call;   // the call strace holds as it returns
  int nth;            // which of those calls
  const char* shows;  // how the trace shows it held
};

// O_DIRECT goes back only where the tool took it off. A sibling that has
// it off for a write of its own when the tool's write is made without it
// puts it back itself, and the tool must leave it off until then. The
// output starts 100 bytes into its page: the tool asks where it stands,
// writes to the page's end without O_DIRECT at once, and has the last 200
// bytes refused. strace holds the tool as the look or the refusal
// returns, while the test takes O_DIRECT off, as such a sibling would.
TEST_F(SystemCalls, DirectOffBySiblingStaysOff) {
  const SiblingOffCase cases[] = {
      {"first-write-to-the-page-end", "lseek", 1, "= 100 (DELAYED)"},
      {"refused-write", "write", 2, "= -1 EINVAL (Invalid argument) (DELAYED)"},
  };
  for (const SiblingOffCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100);
    const std::string before(100, 'x');
    WriteFile(dir / "data", data);
    WriteFile(dir / "out", before);
    Fd out = OpenDirectAfter(dir / "out", false);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write,lseek", {dir / "data"});
    // Long enough for the test to act in, however loaded the machine.
    o.argv.insert(o.argv.begin() + 1, {"-e", std::string("inject=") + c.call +
                                                 ":delay_exit=3000000:when=" +
                                                 std::to_string(c.nth)});
    o.stdout_fd = out.get();
    WriteFile(dir / "trace", "");
    Child child = Start(o);
    // strace shows the call as it starts to hold it.
    bool held = false;
    const timespec nap = {0, 1000000};
    for (int waited = 0; !held && waited < kTimeLimitMs; ++waited) {
      held = ReadFile(dir / "trace").find(c.shows) != std::string::npos;
      if (!held)
        nanosleep(&nap, nullptr);
    }
    int flags = fcntl(out.get(), F_GETFL);
    bool taken_off = held && fcntl(out.get(), F_SETFL, flags & ~O_DIRECT) == 0;
    RunResult r = Finish(child);
    ASSERT_TRUE(held) << ReadFile(dir / "trace");
    ASSERT_TRUE(taken_off) << std::strerror(errno);
    ExpectExit(r, "", 0);
    EXPECT_EQ(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  }
}

}  // namespace
}  // namespace eagerread_test
