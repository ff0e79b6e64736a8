// Descriptors the commands open for themselves (src/descriptor.cc): never
// standard input, output or error, even where the caller closed them, so
// that no message can land in a file of the commands' own.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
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

// Opens path for appending with O_DIRECT, holding before: what O_DIRECT
// refuses goes through a description of the tool's own.
Fd AppendDirect(const std::string& path, const std::string& before) {
  WriteFile(path, before);
  return Fd(open(path.c_str(), O_WRONLY | O_APPEND | O_DIRECT | O_CLOEXEC));
}

// The file out in dir, empty, for standard output: appended to with
// O_DIRECT where direct is true, else written plainly.
Fd EmptyOutput(const TempDir& dir, bool direct) {
  if (direct)
    return AppendDirect(dir / "out", "");
  return Fd(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// Checks that every descriptor a trace shows the tool opening, by open,
// openat or as a terminal's peer, is above 2, or is moved above 2 and let
// go of at once, before anything else is done. Returns how many it saw.
int ExpectOpensAboveTwo(const std::string& trace) {
  std::vector<ToolCall> calls = ToolCalls(trace);
  int opened = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // strace pads a call's result to a column of its own.
    size_t result = call.line.rfind("= ");
    bool opens = call.step.call == "open" || call.step.call == "openat" ||
                 call.line.starts_with("ioctl(1, TIOCGPTPEER");
    if (!opens || result == std::string::npos ||
        call.line.compare(result, 4, "= -1") == 0)
      continue;
    ++opened;
    std::string fd = call.line.substr(result + 2);
    if (std::stoi(fd) >= 3)
      continue;
    // musl marks a descriptor close-on-exec with a call of its own.
    bool moved = false;
    bool closed = false;
    for (size_t j = i + 1; j < calls.size() && !closed; ++j) {
      const std::string& next = calls[j].line;
      if (next.starts_with("fcntl(" + fd + ", F_DUPFD_CLOEXEC, 3) ")) {
        moved = std::stoi(next.substr(next.rfind("= ") + 2)) >= 3;
      } else if (next.starts_with("close(" + fd + ")")) {
        closed = true;
      } else if (!next.starts_with("fcntl(")) {
        break;
      }
    }
    EXPECT_TRUE(moved && closed) << "not moved above 2 at once: " << trace;
  }
  return opened;
}

struct OpenCase {
  const char* name;
  std::vector<std::string> args;  // in the case's folder
  bool drain;
  bool direct;      // standard output appended to with O_DIRECT
  bool fifo_stdin;  // standard input a named FIFO, opened anew as -
};

// Every descriptor the tool opens is above standard error, where the
// caller closed standard input and error: each FILE, the own description
// of an O_DIRECT output, and /dev/stdin opened anew.
TEST_F(SystemCalls, OpensNothingBelowThree) {
  const OpenCase cases[] = {
      {"eagerread-file", {"data"}, false, false, false},
      {"eagerread-own-description", {"data"}, false, true, false},
      {"eagerdrain-files", {"data", "data"}, true, false, false},
      {"eagerdrain-own-description", {"data", "data"}, true, true, false},
      {"eagerdrain-dev-stdin", {"-", "data"}, true, false, true},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100);
    WriteFile(dir / "data", data);
    Fd out = EmptyOutput(dir, c.direct);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    std::optional<NamedPipe> fifo;
    Fd in;
    RunOptions o = Traced(dir / "trace", "open,openat,fcntl,close", c.args,
                          c.drain ? EagerdrainPath() : EagerreadPath());
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    if (c.fifo_stdin) {
      fifo.emplace(dir / "fifo");
      fifo->OpenWriter();
      fifo->Write("queued");
      in = Fd(open(fifo->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      o.stdin_fd = in.get();
    } else {
      o.close_stdin = true;
    }
    // strace writes its trace to a descriptor of its own, above 2.
    o.before_exec = [] { return close(STDERR_FILENO) == 0; };
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, 0);
    std::string want = (c.fifo_stdin ? "queued" : "") + data +
                       (c.args.size() > 1 && !c.fifo_stdin ? data : "");
    EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
    std::string trace = ReadFile(dir / "trace");
    int opened = ExpectOpensAboveTwo(trace);
    EXPECT_GT(opened, 0) << trace;
  }
}

// A terminal's slave copied into its own master is refused, after a look
// at the master's own slave through a descriptor of the check's: that too
// is above 2, and where it cannot be moved there, the copy is refused all
// the same, the typed line left unread, and eagerdrain names the move's
// error.
TEST_F(SystemCalls, TerminalPeerAboveThree) {
  for (bool fail_move : {false, true}) {
    SCOPED_TRACE(fail_move ? "the move fails" : "moved");
    TempDir dir;
    Terminal tty;
    tty.Type("typed\n");
    ASSERT_TRUE(tty.WaitReadable(kTimeLimitMs));
    RunOptions o = Traced(dir / "trace", "open,openat,fcntl,close,ioctl",
                          {tty.slave_path()},
                          fail_move ? EagerdrainPath() : EagerreadPath());
    o.stdout_fd = tty.master();
    o.close_stdin = true;
    // eagerread's standard error closed too; eagerdrain's stays, for the
    // reason.
    if (!fail_move)
      o.before_exec = [] { return close(STDERR_FILENO) == 0; };
    if (fail_move) {
      // The second move: the first is the slave's own, opened as FILE.
      Spawn(o);
      Step move =
          FindStep(ReadFile(dir / "trace"),
                   {"fcntl(0, F_DUPFD_CLOEXEC", "fcntl(2, F_DUPFD_CLOEXEC"}, 2);
      ASSERT_GT(move.occurrence, 0) << ReadFile(dir / "trace");
      InjectError(o, move, "EMFILE");
    }
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, fail_move ? kDrainFailure : kFailure);
    std::string trace = ReadFile(dir / "trace");
    if (fail_move) {
      EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
      // EMFILE, which the C libraries word each their own way; not what a
      // look through no descriptor at all would give.
      EXPECT_TRUE(r.err.starts_with("eagerdrain: " + tty.slave_path() + ": "))
          << r.err;
      EXPECT_EQ(r.err.find("Bad file descriptor"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(trace.find("TIOCGPTPEER"), std::string::npos) << trace;
      ExpectOpensAboveTwo(trace);
    }
    ExpectExit(RunOn(tty.slave_path()), "typed\n" + kWouldBlock, kFailure);
  }
}

// The close that lets go of a descriptor once moved above 2 may fail: it
// was never read through, and the copy goes on, every byte arriving.
TEST_F(SystemCalls, FailedCloseAfterMoveLosesNothing) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "eagerdrain" : "eagerread");
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100, 7);
    WriteFile(dir / "data", data);
    Fd out = EmptyOutput(dir, false);
    RunOptions o = Traced(dir / "trace", "all", {"data"},
                          drain ? EagerdrainPath() : EagerreadPath());
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    o.close_stdin = true;
    Spawn(o);
    Step close0 = FindStep(ReadFile(dir / "trace"), {"close(0)"});
    ASSERT_GT(close0.occurrence, 0) << ReadFile(dir / "trace");
    ASSERT_EQ(ftruncate(out.get(), 0), 0);
    ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
    FailStep(o, close0, "EIO", "read,write");
    ExpectExit(Spawn(o), "", 0);
    EXPECT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
    EXPECT_TRUE(SameBytes(data, ReadFile(dir / "out")));
  }
}

// With standard input and error closed and standard output appended to
// with O_DIRECT, the tool's own description of the output file would take
// descriptor 2, and a message would go into the file. eagerdrain's for a
// FILE that is missing, and eagerread's when the step after its own write
// fails, go nowhere but to the standard error the caller closed.
TEST_F(SystemCalls, NoMessageInTheData) {
  TempDir dir;
  std::string data = PatternBytes(100000, 5);
  WriteFile(dir / "big", data);
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "eagerdrain" : "eagerread");
    Fd out = AppendDirect(dir / "out", "x");
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = drain ? DrainArgs({"big", "missing"}) : Args({dir / "big"});
    if (!drain) {
      // The seek after the own description's first write fails, and the
      // copy ends with its message.
      o = Traced(dir / "trace", "lseek", {dir / "big"});
      InjectError(o, {"lseek", 1}, "EIO");
    }
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    o.close_stdin = true;
    o.before_exec = [] { return close(STDERR_FILENO) == 0; };
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, drain ? kDrainFailure : kFailure);
    std::string got = ReadFile(dir / "out");
    EXPECT_EQ(got.find("eagerdrain:"), std::string::npos);
    EXPECT_EQ(got.find(kWriteFailed), std::string::npos);
    if (drain) {
      EXPECT_TRUE(SameBytes("x" + data, got));
    }
  }
}

struct MoveCase {
  const char* name;
  bool drain;
  int closed;   // the descriptor the caller closed, which the FILE takes
  bool direct;  // fail the own description's move, not the FILE's
  int status;
  std::string out;  // what the output file then holds; data for the data
};

// Where the move above standard error fails, what was opened on standard
// error's number is let go of: the FILE fails as its open would. On
// standard input's, where no message can land, it stays and is copied.
// The own description of an O_DIRECT output is not had, and the copy
// takes its writes through the shared one, every byte still arriving.
TEST_F(SystemCalls, FailedMoveAboveStdio) {
  const MoveCase cases[] = {
      {"eagerread-file-on-0", false, STDIN_FILENO, false, 0, "data"},
      {"eagerdrain-file-on-0", true, STDIN_FILENO, false, 0, "data"},
      {"eagerread-file-on-2", false, STDERR_FILENO, false, kFailure,
       kOpenFailed},
      {"eagerdrain-file-on-2", true, STDERR_FILENO, false, kDrainFailure, ""},
      {"eagerread-own-description", false, STDIN_FILENO, true, 0, "data"},
      {"eagerdrain-own-description", true, STDIN_FILENO, true, 0, "data"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100, 6);
    WriteFile(dir / "data", data);
    Fd out = EmptyOutput(dir, c.direct);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "all", {"data"},
                          c.drain ? EagerdrainPath() : EagerreadPath());
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    o.close_stdin = c.closed == STDIN_FILENO;
    if (c.direct || c.closed == STDERR_FILENO) {
      // With 2 closed too, the FILE takes 0, or 2 where 0 is open, and the
      // own description 2.
      o.before_exec = [] { return close(STDERR_FILENO) == 0; };
    }
    Spawn(o);
    Step move =
        FindStep(ReadFile(dir / "trace"),
                 {"fcntl(0, F_DUPFD_CLOEXEC", "fcntl(2, F_DUPFD_CLOEXEC"},
                 c.direct ? 2 : 1);
    ASSERT_GT(move.occurrence, 0) << ReadFile(dir / "trace");
    ASSERT_EQ(ftruncate(out.get(), 0), 0);
    ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
    FailStep(o, move, "EMFILE", "write");
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_TRUE(
        SameBytes(c.out == "data" ? data : c.out, ReadFile(dir / "out")));
    if (c.direct) {
      EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    }
  }
}

struct LimitCase {
  const char* name;
  bool drain;
  int closed;  // the descriptor the caller closed, or -1
  int status;
  std::string out;  // data for the data
};

// Under a limit of 3 descriptors, nothing above standard error can be
// had: a FILE opened on standard input's number, which the caller closed,
// is copied there, as cat copies it; with all three open, the open itself
// fails and says so.
TEST(Descriptors, LimitOfThree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a sanitizer's run-time needs descriptors of its own";
#endif
  const LimitCase cases[] = {
      {"eagerread-0-closed", false, STDIN_FILENO, 0, "data"},
      {"eagerdrain-0-closed", true, STDIN_FILENO, 0, "data"},
      {"eagerread-none-closed", false, -1, kFailure, kOpenFailed},
      {"eagerdrain-none-closed", true, -1, kDrainFailure, ""},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100, 7);
    WriteFile(dir / "data", data);
    RunOptions o = c.drain ? DrainArgs({"data"}) : Args({"data"});
    o.cwd = dir.path();
    o.max_files = 3;
    o.close_stdin = c.closed == STDIN_FILENO;
    RunResult r = Spawn(o);
    std::string out = c.out == "data" ? data : c.out;
    if (c.drain && c.status != 0)
      ExpectExitSaying(r, out, c.status, "eagerdrain: data: ", EMFILE);
    else
      ExpectExit(r, out, c.status);
  }
}

}  // namespace
}  // namespace eagerread_test
