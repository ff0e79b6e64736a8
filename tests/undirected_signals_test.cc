// Which signals are held while a refused write is made without O_DIRECT,
// and when may one end the copy? Signals are held only from taking
// O_DIRECT off to putting it back, and from the own description's write
// to the seek of the shared offset; a signal sent in either window ends
// the tool once the caller's description is as it was; a write that
// waits, and each try of the retries, may be interrupted; where the mask
// cannot be held nothing is written, and where it cannot be restored the
// copy ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "direct_output.h"
#include "expected.h"
#include "fixtures.h"
#include "fuse.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

// eagerread copying dir/data into out, traced, with strace sending signal
// as the nth write is made.
RunOptions SignalAtWrite(const TempDir& dir, int signal, int nth,
                         const Fd& out) {
  RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=" + std::to_string(signal) +
                           ":when=" + std::to_string(nth)});
  o.stdout_fd = out.get();
  return o;
}

// The signal that ended a traced run: strace ends itself by the signal
// that ended the tool, or, for one that its own C library keeps, exits
// with 128 and its number.
int EndingSignal(const RunResult& r) {
  return r.signal != 0 ? r.signal : r.exit_status - 128;
}

// A signal that arrives while O_DIRECT is off for a write it refuses ends
// the tool only once O_DIRECT is back: the caller's description outlives
// the tool. strace sends it as the undirected write is made. 32 to 34
// are the real-time signals that C libraries keep for themselves, and
// that sigfillset() leaves out; 34 is what a shell's kill -RTMIN sends.
TEST_F(SystemCalls, SignalWaitsForDirectBack) {
  TempDir dir;
  const std::string before(100, 'x');
  // Written at a shared offset 100 bytes into a page, the first write, to
  // the page's end, is made without O_DIRECT at once; the second, of the
  // last 200 bytes, is refused, and the third made without O_DIRECT.
  WriteFile(dir / "data", PatternBytes(kChunk + 100));
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", false);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  // SIGXFSZ dumps core by default; none is wanted in the test's folder.
  const rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  const int undirected[] = {1, 3};
  const int signals[] = {SIGTERM, SIGINT, SIGXFSZ, 32, 33, 34};
  for (int nth : undirected) {
    for (int signal : signals) {
      SCOPED_TRACE("write " + std::to_string(nth) + ", signal " +
                   std::to_string(signal));
      // Each run starts off a page again.
      WriteFile(dir / "out", before);
      ASSERT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      EXPECT_EQ(EndingSignal(Spawn(SignalAtWrite(dir, signal, nth, out))),
                signal);
      EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
      ASSERT_EQ(fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_DIRECT),
                0);
    }
  }
}

// The first call of the tool's own in trace whose line starts with start
// after the write through its own description, a write to neither
// standard output nor standard error; one of occurrence 0 where there is
// none.
Step AfterOwnWrite(const std::string& trace, const std::string& start) {
  bool written = false;
  for (const ToolCall& c : ToolCalls(trace)) {
    if (written && c.line.starts_with(start))
      return c.step;
    written = written ||
              (c.step.call == "write" && !c.line.starts_with("write(1, ") &&
               !c.line.starts_with("write(2, "));
  }
  return {};
}

// An appended file takes what O_DIRECT refuses through a description of
// the tool's own, and then moves the caller's offset to the end of what
// it wrote: a signal that arrives between that write and the seek ends
// the tool only once the offset is there. The output starts 100 bytes
// into its page, so that its first write, to the page's end, goes through
// the own description at once. strace sends the signal as the signals are
// held after that write, where it would end the tool before the seek were
// it let through, and as the seek is made.
TEST_F(SystemCalls, SignalWaitsForTheOffset) {
  const std::string before(100, 'x');
  std::string data = PatternBytes(kChunk + 100);
  const char* const sent_at[] = {"rt_sigprocmask(SIG_BLOCK", "lseek(1, "};
  const int signals[] = {SIGTERM, 34};
  for (const char* at : sent_at) {
    for (int signal : signals) {
      SCOPED_TRACE(std::string(at) + ", signal " + std::to_string(signal));
      TempDir dir;
      WriteFile(dir / "data", data);
      WriteFile(dir / "out", before);
      Fd out = OpenDirectAfter(dir / "out", true);
      if (out.get() == -1)
        GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                     << std::strerror(errno);
      RunOptions o = Traced(dir / "trace", "all", {dir / "data"});
      o.stdout_fd = out.get();
      ExpectExit(Spawn(o), "", 0);
      Step step = AfterOwnWrite(ReadFile(dir / "trace"), at);
      ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
      WriteFile(dir / "out", before);
      ASSERT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      o.argv.insert(
          o.argv.begin() + 1,
          {"-e", "inject=" + step.call + ":signal=" + std::to_string(signal) +
                     ":when=" + std::to_string(step.occurrence)});
      EXPECT_EQ(EndingSignal(Spawn(o)), signal);
      // The own write took the data to the page's end, and the offset is
      // after it.
      std::string want = before + data.substr(0, kChunk - before.size());
      EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
      EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
    }
  }
}

// A write through the own description that waits, on a slow or hung file
// system, is interrupted by a signal as any writer's is: the tool ends by
// it, with what arrived a prefix of the data and the caller's flags as
// they were. The file system takes the whole pages through the caller's
// O_DIRECT description, and holds the last 100 bytes' write until the
// kernel asks for it to be interrupted, which it does for a signal only
// where the signal is not held.
TEST(OutputFault, SignalEndsAWriteThatWaits) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::string data = PatternBytes(2 * kChunk + 100);
  for (int signal : signals) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    TempDir dir;
    WriteFile(dir / "data", data);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    HeldWriteFs fs(dir / "mnt");
    if (!fs.Made())
      GTEST_SKIP() << "no FUSE file system can be mounted here: "
                   << std::strerror(errno);
    Fd out(open(fs.file().c_str(), O_WRONLY | O_APPEND | O_DIRECT | O_CLOEXEC));
    ASSERT_NE(out.get(), -1) << std::strerror(errno);
    int flags = fcntl(out.get(), F_GETFL);
    RunOptions o = Args({dir / "data"});
    o.stdout_fd = out.get();
    Child child = Start(o);
    ASSERT_TRUE(fs.WaitHeld(kTimeLimitMs));
    ASSERT_EQ(kill(child.pid, signal), 0);
    RunResult r = Finish(child);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, signal);
    EXPECT_TRUE(SameBytes(data.substr(0, 2 * kChunk), fs.Data()));
    EXPECT_EQ(fcntl(out.get(), F_GETFL), flags);
  }
}

struct HoldCase {
  const char* name;
  // Non-empty: strace fails the fail_nth call of the tool's whose line
  // starts with fail, with EINVAL, as an unfailed copy numbers them.
  const char* fail;
  const char* at;  // the call, and which of those lines, looked in at
  int fail_nth;
  int at_nth;
  bool append;    // the own description's way; else the toggle's
  bool all_held;  // every signal held; else the caller's own mask
};

// Signals are held only where one could end the tool with the caller's
// description not as it was: from taking O_DIRECT off to putting it back,
// and from the own description's write to the seek of the shared offset.
// The own write itself, which may wait on a slow file for as long as it
// likes, and the start of each try of the toggle, may be interrupted.
// The output starts 100 bytes into its page: its first write, to the
// page's end, is made without O_DIRECT at once, the second, of the last
// 200 bytes, is refused, and the third made without O_DIRECT after that
// refusal. The caller holds SIGUSR2, so that its mask is told from none;
// strace holds the tool at a call, and its mask is read from /proc.
TEST_F(SystemCalls, SignalsHeldPerWindow) {
  const HoldCase cases[] = {
      {"own-write", "", "write(", 0, 1, true, false},
      {"own-write-after-a-refusal", "", "write(", 0, 3, true, false},
      {"own-seek", "", "lseek(", 0, 1, true, true},
      {"own-seek-after-failed-hold", "rt_sigprocmask(SIG_BLOCK", "lseek(", 1, 1,
       true, false},
      {"own-exit-after-failed-hold", "rt_sigprocmask(SIG_BLOCK", "exit_group(",
       1, 1, true, false},
      {"toggled-write", "", "write(", 0, 1, false, true},
      {"toggled-write-after-a-refusal", "", "write(", 0, 3, false, true},
      {"toggled-second-try", "write(", "fcntl(1, F_GETFL", 1, 4, false, false},
  };
  constexpr uint64_t kCallerMask = uint64_t{1} << (SIGUSR2 - 1);
  // The kernel never holds SIGKILL and SIGSTOP.
  constexpr uint64_t kAllHeld =
      ~((uint64_t{1} << (SIGKILL - 1)) | (uint64_t{1} << (SIGSTOP - 1)));
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before(100, 'x');
    WriteFile(dir / "data", PatternBytes(kChunk + 100));
    WriteFile(dir / "out", before);
    Fd out = OpenDirectAfter(dir / "out", c.append);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "all", {dir / "data"});
    o.stdout_fd = out.get();
    o.before_exec = [] {
      sigset_t usr2;
      return sigemptyset(&usr2) == 0 && sigaddset(&usr2, SIGUSR2) == 0 &&
             sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0;
    };
    auto StepIn = [&](const char* start, int nth) {
      Spawn(o);
      Step step = FindStep(ReadFile(dir / "trace"), {start}, nth);
      WriteFile(dir / "out", before);
      EXPECT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      return step;
    };
    if (*c.fail != '\0') {
      Step fail = StepIn(c.fail, c.fail_nth);
      ASSERT_GT(fail.occurrence, 0) << ReadFile(dir / "trace");
      InjectError(o, fail, "EINVAL");
    }
    Step at = StepIn(c.at, c.at_nth);
    ASSERT_GT(at.occurrence, 0) << ReadFile(dir / "trace");
    std::string mask = HeldSignalsAt(o, dir / "trace", at);
    ASSERT_FALSE(mask.empty()) << ReadFile(dir / "trace");
    EXPECT_EQ(std::stoull(mask, nullptr, 16),
              c.all_held ? kAllHeld : kCallerMask)
        << mask;
  }
}

// Each try of a refused write holds signals on its own: one that arrives
// during a try ends the tool before the next, instead of waiting out all
// of them. strace refuses every write made with O_DIRECT off, as a
// sibling's moments would, and sends SIGTERM with each, from the first.
TEST_F(SystemCalls, SignalEndsTheRetries) {
  RefusedCopy copy(kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  RunOptions o = copy.Options();
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:error=EINVAL:signal=SIGTERM:when=1+"});
  EXPECT_EQ(EndingSignal(Spawn(o)), SIGTERM);
  EXPECT_EQ(CountLines(copy.Trace(), "write(1, "), 1) << copy.Trace();
  EXPECT_NE(fcntl(copy.out(), F_GETFL) & O_DIRECT, 0);
}

// Signals are held for an undirected write; where they cannot be let go
// of again, the copy ends there and says so, rather than run on where no
// signal can end it. strace fails the mask's restore, and then sends
// SIGTERM at the next write.
TEST_F(SystemCalls, MaskNotRestoredEndsTheCopy) {
  RefusedCopy copy(3 * kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  Step restore = copy.StepOf("rt_sigprocmask(SIG_SETMASK");
  ASSERT_GT(restore.occurrence, 0) << copy.Trace();
  RunOptions o = copy.Options();
  FailStep(o, restore, "EINVAL", "write");
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=SIGTERM:when=2+"});
  RunResult r = Spawn(o);
  ASSERT_NE(copy.Trace().find("(INJECTED)"), std::string::npos);
  ExpectExit(r, "", kFailure, kWriteFailed);
}

// Signals are held for an undirected write; where they cannot be held,
// nothing is written, and O_DIRECT is never taken off: a signal could end
// the tool with the description left without it. The copy's first write,
// from 100 bytes into a page, is made without O_DIRECT at once; strace
// fails its hold, and sends SIGTERM at the first write, the report's.
TEST_F(SystemCalls, MaskNotHeldWritesNothing) {
  RefusedCopy copy(kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  Step hold = copy.StepOf("rt_sigprocmask(SIG_BLOCK");
  ASSERT_GT(hold.occurrence, 0) << copy.Trace();
  RunOptions o = copy.Options();
  FailStep(o, hold, "EINVAL", "write");
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=SIGTERM:when=1"});
  RunResult r = Spawn(o);
  ASSERT_NE(copy.Trace().find("(INJECTED)"), std::string::npos);
  EXPECT_EQ(EndingSignal(r), SIGTERM);
  EXPECT_EQ(CountLines(copy.Trace(), "write(1, "), 0) << copy.Trace();
  EXPECT_NE(fcntl(copy.out(), F_GETFL) & O_DIRECT, 0);
  EXPECT_TRUE(SameBytes(copy.before(), copy.Output()));
}

}  // namespace
}  // namespace eagerread_test
