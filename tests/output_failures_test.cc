// What does a copy do where its output fails: full, refusing what it is
// given, failing once, closed or unwritable, without a reader, or left
// non-blocking? It says so on standard error and fails, or ends by
// SIGPIPE where that is left at its default; it reads no more after the
// failed write and takes nothing from an input it could not write; and a
// non-blocking pipe loses nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

struct FullCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
  int status;
};

TEST(OutputFault, DevFullIsReportedNotHidden) {
  TempDir dir;
  WriteFile(dir / "data", PatternBytes(3 * kChunk));
  WriteFile(dir / "empty", "");
  const FullCase cases[] = {
      {"data", {dir / "data"}, kWriteFailed, kFailure},
      {"open-message", {dir / "missing"}, kWriteFailed, kFailure},
      {"usage", {}, kWriteFailed, kFailure},
      {"nothing-to-write", {dir / "empty"}, "", 0},
      // Output that fails ends the copy at once, however much input is left.
      {"endless-input", {"/dev/zero"}, kWriteFailed, kFailure},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    RunOptions o = Args(c.args);
    o.stdout_fd = full.get();
    ExpectExit(Spawn(o), "", c.status, c.err);
  }
}

struct FailedWriteCase {
  const char* command;  // "eagerread" or "eagerdrain"
  std::string err;      // what standard error starts with
  int status;
};

// A write that fails once, and would succeed if made again, ends the copy
// as a failed write, never as a read that would wait: nothing more is put
// in the stream after it, not even the would-block message, and the
// failure is said on standard error. The FIFO holds more than the first
// block, whose write, in the middle of the copy, strace fails.
TEST_F(SystemCalls, FailedWriteIsNoWouldBlock) {
  const FailedWriteCase cases[] = {
      {"eagerread", kWriteFailed, kFailure},
      {"eagerdrain", kDrainWriteError, kDrainFailure},
  };
  for (const FailedWriteCase& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    fifo.Write(PatternBytes(40000));
    Fd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0);
    bool drain = c.command == std::string("eagerdrain");
    RunOptions o = Traced(dir / "trace", "write", {fifo.path()},
                          drain ? EagerdrainPath() : EagerreadPath());
    o.argv.insert(o.argv.begin() + 1, {"-e", "inject=write:error=EIO:when=1"});
    o.stdout_fd = out.get();
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err) && r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(ReadFile(dir / "out"), "");
  }
}

// After a write that failed, nothing more is read, and nothing is taken
// from a FIFO that was not written: it all stays there for a reader that
// can write it somewhere. The first block, 32 KiB, fails to reach
// /dev/full, and is still in the FIFO with the rest.
TEST(OutputFault, FailedWriteReadsNoMore) {
  constexpr size_t kFirstBlock = size_t{32} * 1024;
  TempDir dir;
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  std::string data = PatternBytes(kFirstBlock + 4 * kChunk);
  fifo.Write(data);
  Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  RunOptions o = Args({fifo.path()});
  o.stdout_fd = full.get();
  ExpectExit(Spawn(o), "", kFailure, kWriteFailed);
  EXPECT_TRUE(SameBytes(data, fifo.ReadAvailable()));
}

// EINVAL from a write that O_DIRECT cannot have refused is a failure like
// any other: an eventfd takes only 8-byte writes.
TEST(OutputFault, EinvalWithoutDirectFails) {
  TempDir dir;
  WriteFile(dir / "data", "some data\n");
  Fd counter(eventfd(0, EFD_CLOEXEC));
  ASSERT_GE(counter.get(), 0) << std::strerror(errno);
  RunOptions o = Args({dir / "data"});
  o.stdout_fd = counter.get();
  ExpectExit(Spawn(o), "", kFailure, kWriteFailed);
}

struct UnwritableCase {
  const char* name;
  int flags;          // standard output opened on /dev/null with these
  const char* input;  // "data", "empty" or "fifo"
};

constexpr int kClosed = -1;
// Linux's access mode 3: permission checked for both, yet neither allowed.
constexpr int kNoAccess = O_WRONLY | O_RDWR;

// Checked before the input is opened, so that nothing is consumed: with
// descriptor 1 closed the input itself would take its place.
TEST(OutputFault, UnwritableLeavesInputUnread) {
  const UnwritableCase cases[] = {
      {"closed-data", kClosed, "data"},
      {"closed-empty-file", kClosed, "empty"},
      {"closed-fifo", kClosed, "fifo"},
      {"read-only-fifo", O_RDONLY, "fifo"},
      // musl counts O_PATH in O_ACCMODE.
      {"path-only-fifo", O_PATH, "fifo"},
      {"no-access-fifo", kNoAccess, "fifo"},
  };
  for (const UnwritableCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "data", "some data\n");
    WriteFile(dir / "empty", "");
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    fifo.Write("queued\n");
    RunOptions o = Args({dir / c.input});
    Fd out;
    if (c.flags == kClosed) {
      o.close_stdout = true;
    } else {
      out = Fd(open("/dev/null", c.flags | O_CLOEXEC));
      ASSERT_GE(out.get(), 0) << std::strerror(errno);
      o.stdout_fd = out.get();
    }
    ExpectExit(Spawn(o), "", kFailure, kWriteFailed);
    EXPECT_EQ(fifo.ReadAvailable(), "queued\n");
  }
}

// The kernel gives a descriptor opened as a path alone the access mode of
// reading, whatever it was opened with; one that said it could write as
// well is still no standard output. strace has the first look at it
// return O_PATH with O_WRONLY, over a descriptor that could be written.
TEST_F(SystemCalls, PathOnlyOutputRefusedWhateverItsMode) {
  constexpr int kPathWriteOnly = O_PATH | O_WRONLY;
  TempDir dir;
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.Write("queued\n");
  Fd out(open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "eagerdrain" : "eagerread");
    RunOptions o = Traced(dir / "trace", "fcntl", {fifo.path()},
                          drain ? EagerdrainPath() : EagerreadPath());
    o.stdout_fd = out.get();
    Spawn(o);
    fifo.Write("queued\n");
    Step look = FindStep(ReadFile(dir / "trace"), {kToolStart});
    ASSERT_GT(look.occurrence, 0) << ReadFile(dir / "trace");
    o.argv.insert(
        o.argv.begin() + 1,
        {"-e", "inject=fcntl:retval=" + std::to_string(kPathWriteOnly) +
                   ":when=" + std::to_string(look.occurrence)});
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos)
        << ReadFile(dir / "trace");
    if (drain)
      ExpectExit(r, "", kDrainFailure,
                 kDrainWriteError + "Bad file descriptor\n");
    else
      ExpectExit(r, "", kFailure, kWriteFailed);
    EXPECT_EQ(fifo.ReadAvailable(), "queued\n");
    fifo.Write("queued\n");
  }
}

// Copies a small file into a pipe whose reader has already gone.
RunResult RunIntoReaderlessPipe(bool ignore_sigpipe) {
  TempDir dir;
  WriteFile(dir / "data", "some data\n");
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  Fd w(p[1]);
  RunOptions o = Args({dir / "data"});
  o.stdout_fd = w.get();
  o.ignore_sigpipe = ignore_sigpipe;
  return Spawn(o);
}

TEST(OutputFault, BrokenPipeIgnoredIsReported) {
  ExpectExit(RunIntoReaderlessPipe(true), "", kFailure, kWriteFailed);
}

TEST(OutputFault, BrokenPipeEndsBySignal) {
  RunResult r = RunIntoReaderlessPipe(false);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// Another process may leave a shared pipe non-blocking; a full pipe then
// answers EAGAIN, and a pipe with less room than a block takes only part
// of it. The tool must wait, and go on with the rest, rather than lose
// data. A default pipe is written in blocks of half its capacity, so a
// pipe that its reader drains slowly takes most of them in parts.
TEST(OutputFault, NonBlockingLosesNothing) {
  TempDir dir;
  std::string data = PatternBytes((1 << 20) + 3, 5);
  WriteFile(dir / "data", data);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]);
  Fd w(p[1]);
  ASSERT_EQ(fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);

  RunOptions o = Args({dir / "data"});
  o.stdout_fd = w.get();
  Child child = Start(o);
  w.Reset();

  std::string got;
  char buf[1000];
  for (;;) {
    pollfd pfd = {r.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, kTimeLimitMs), 1) << "no output in time";
    ssize_t n = read(r.get(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  RunResult result = Finish(child);
  EXPECT_TRUE(SameBytes(data, got));
  ExpectExit(result, "", 0);
}

}  // namespace
}  // namespace eagerread_test
