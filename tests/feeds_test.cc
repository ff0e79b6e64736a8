// Copies that would read back their own output, refused, and look-alikes
// that are copied: the same file or pipe, a terminal's slave through its
// own master, and files numbered alike on other mounts or devpts
// instances.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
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

// Writing a terminal does not feed what is typed at it, so a terminal may
// be both input and output, as in eagerread /dev/pts/3 > /dev/pts/3.
TEST(Terminal, AlsoItsOwnOutputStillCopies) {
  Terminal tty;
  tty.Type("typed ahead\n");
  ASSERT_TRUE(tty.WaitReadable(kTimeLimitMs));
  Fd out(open(tty.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(out.get(), 0) << std::strerror(errno);
  RunOptions o = Args({tty.slave_path()});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", kFailure);
  // The echo of the typing, then the copy; the terminal shows each newline
  // as CR LF.
  const std::string message = kWouldBlock.substr(0, kWouldBlock.size() - 1);
  const std::string want = "typed ahead\r\ntyped ahead\r\n" + message + "\r\n";
  EXPECT_EQ(tty.ReadScreen(want.size(), kTimeLimitMs), want);
}

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kSleep[] = "/bin/sleep";

// Waits, within the time limit, until the terminal whose master is given
// is the controlling terminal of a session.
bool WaitForSession(int master) {
  const timespec nap = {0, 1000000};
  for (int waited = 0; waited < kTimeLimitMs; ++waited) {
    pid_t session = 0;
    if (ioctl(master, TIOCGSID, &session) == 0)
      return true;
    nanosleep(&nap, nullptr);
  }
  return false;
}

// Where a terminal's reader sends what it copies.
enum class TerminalOutput { kItsMaster, kAnotherMaster, kItself };

struct OwnMasterCase {
  const char* name;
  bool dev_tty;  // FILE is /dev/tty, the tool's controlling terminal
  TerminalOutput output;
  int max_files;  // > 0: no descriptor left to check the slave with
  bool refused;
  // The tool runs in a PID namespace of its own, where no session outside
  // has an id, and neither has its own.
  bool pid_namespace = false;
  // The other terminal is the controlling terminal of another session.
  bool other_session = false;
};

// A program that drives a terminal may run eagerread on its slave with
// the master as standard output: every line copied would be typed at the
// slave again, and a full terminal would hold the tool for ever. The
// slave may be named by its path or, as the tool's controlling terminal,
// as /dev/tty; a slave that cannot be told from the master's own is
// refused too, which loses nothing. Writing the slave itself feeds
// nothing back, however it is named; nor does copying /dev/tty into
// another terminal's master, in a PID namespace where no session can be
// seen as well.
TEST(Terminal, ThroughItsOwnMasterIsRefused) {
  const OwnMasterCase cases[] = {
      {"slave-path", false, TerminalOutput::kItsMaster, 0, true},
      {"slave-path-unchecked", false, TerminalOutput::kItsMaster, 4, true},
      {"dev-tty", true, TerminalOutput::kItsMaster, 0, true},
      {"dev-tty-another-master", true, TerminalOutput::kAnotherMaster, 0,
       false},
      {"dev-tty-itself", true, TerminalOutput::kItself, 0, false},
      {"dev-tty-pid-namespace", true, TerminalOutput::kItsMaster, 0, true,
       true},
      {"dev-tty-another-session", true, TerminalOutput::kAnotherMaster, 0,
       false, false, true},
      {"dev-tty-another-session-pid-namespace", true,
       TerminalOutput::kAnotherMaster, 0, false, true, true},
  };
  const std::string lines = "first line\nsecond line\n";
  for (const OwnMasterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal tty;
    Terminal other;
    tty.Type(lines);
    ASSERT_TRUE(tty.WaitReadable(kTimeLimitMs));
    Fd slave(open(tty.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave.get(), 0) << std::strerror(errno);
    RunOptions o = Args({c.dev_tty ? "/dev/tty" : tty.slave_path()});
    o.stdout_fd = c.output == TerminalOutput::kItsMaster       ? tty.master()
                  : c.output == TerminalOutput::kAnotherMaster ? other.master()
                                                               : slave.get();
    if (c.dev_tty)
      o.controlling_terminal = tty.slave_path();
    if (c.pid_namespace) {
      if (geteuid() != 0) {
        std::printf("%s: skipped, a PID namespace needs root\n", c.name);
        continue;
      }
      o.program = kUnshare;
      o.argv.insert(o.argv.begin(), {"unshare", "--pid", "--fork"});
    }
    Child session;
    if (c.other_session) {
      RunOptions s;
      s.program = kSleep;
      s.argv = {"sleep", "60"};
      s.controlling_terminal = other.slave_path();
      session = Start(s);
      ASSERT_TRUE(WaitForSession(other.master()));
    }
    o.max_files = c.max_files;
    // A sanitizer build's leak check needs descriptors of its own as the
    // tool exits, and finds none where none are left.
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    RunResult r = Spawn(o);
    if (c.other_session) {
      kill(session.pid, SIGKILL);
      Finish(session);
    }
    if (c.refused) {
      ExpectExit(r, "", kFailure, kInputIsOutput);
      ExpectExit(RunOn(tty.slave_path()), lines + kWouldBlock, kFailure);
    } else {
      ExpectExit(r, "", kFailure);
      ExpectExit(RunOn(tty.slave_path()), kWouldBlock, kFailure);
    }
  }
}
struct SameFileCase {
  const char* name;
  const char* input;  // "file", "empty" or "fifo"
  int flags;          // standard output opened on the input with these
  int offset;         // and placed here
  std::string err;
  int status;
};

struct UncheckedCase {
  const char* name;
  std::vector<std::string> step;  // how the line of the call to fail starts
  const char* error;
  bool dev_tty;  // FILE is /dev/tty, the tool's controlling terminal
  bool refused;
};

// A check of a terminal that cannot be made refuses the copy of a slave
// into its own master: copying would feed the terminal its own lines,
// where refusing reads nothing. Only ENOTTY from the master, which says
// that its slave is nobody's controlling terminal, proves that /dev/tty
// is another terminal. strace fails one step of the check in each row.
TEST_F(SystemCalls, FailedTerminalCheckRefuses) {
  const UncheckedCase cases[] = {
      {"slave-path-index", {"ioctl(1, TIOCGPTN"}, "EPERM", false, true},
      {"slave-path-peer", {"ioctl(1, TIOCGPTPEER"}, "EPERM", false, true},
      // The slave's peer is the descriptor after the input's.
      {"slave-path-peer-stat",
       {"fstat(4, ", "newfstatat(4, "},
       "EIO",
       false,
       true},
      {"dev-tty-index", {"ioctl(1, TIOCGPTN"}, "EPERM", true, true},
      {"dev-tty-device", {"ioctl(3, TIOCGDEV"}, "EIO", true, true},
      {"dev-tty-session", {"ioctl(1, TIOCGSID"}, "EIO", true, true},
      {"dev-tty-own-session", {"getsid("}, "ESRCH", true, true},
      {"dev-tty-nobodys", {"ioctl(1, TIOCGSID"}, "ENOTTY", true, false},
  };
  const std::string lines = "first line\nsecond line\n";
  for (const UncheckedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Terminal tty;
    tty.Type(lines);
    ASSERT_TRUE(tty.WaitReadable(kTimeLimitMs));
    RunOptions o = Traced(dir / "trace", "all",
                          {c.dev_tty ? "/dev/tty" : tty.slave_path()});
    o.stdout_fd = tty.master();
    if (c.dev_tty)
      o.controlling_terminal = tty.slave_path();
    // Unfailed, the check refuses, and reads nothing.
    ExpectExit(Spawn(o), "", kFailure, kInputIsOutput);
    Step step = FindStep(ReadFile(dir / "trace"), c.step);
    ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
    FailStep(o, step, c.error);
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
    if (c.refused) {
      ExpectExit(r, "", kFailure, kInputIsOutput);
      ExpectExit(RunOn(tty.slave_path()), lines + kWouldBlock, kFailure);
    } else {
      ExpectExit(r, "", kFailure);
    }
  }
}

struct OtherDeviceCase {
  const char* name;
  bool other_slave;  // FILE is another terminal's slave; else /dev/null
  const char* fail;  // which ioctls strace fails, as inject's when= has it
  int status;
};

// A device that cannot be the master's slave is copied into it, even where
// the master will not say its number or give its slave: one that is no
// terminal at all, and a slave whose number is not the master's. Neither
// needs the checks that strace fails here.
TEST_F(SystemCalls, OtherDeviceUncheckedCopies) {
  const OtherDeviceCase cases[] = {
      {"dev-null", false, "1+", 0},
      {"another-slave", true, "2+", kFailure},
  };
  for (const OtherDeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Terminal tty;
    Terminal other;
    other.Type("a line\n");
    ASSERT_TRUE(other.WaitReadable(kTimeLimitMs));
    RunOptions o = Traced(dir / "trace", "ioctl",
                          {c.other_slave ? other.slave_path() : "/dev/null"});
    o.argv.insert(
        o.argv.begin() + 1,
        {"-e", std::string("inject=ioctl:error=EPERM:when=") + c.fail});
    o.stdout_fd = tty.master();
    ExpectExit(Spawn(o), "", c.status);
    // The other terminal's line was copied, not left there.
    ExpectExit(RunOn(other.slave_path()),
               c.other_slave ? kWouldBlock : "a line\n" + kWouldBlock,
               kFailure);
  }
}

// A copy into its own input past the point where reading starts would read
// what it wrote, and grow the file until the disk is full; a FIFO that is
// its own output would spin for ever, handing its data back to itself.
TEST(OutputFault, InputThatIsItsOwnOutput) {
  const std::string content = "the file's own content\n";
  // More than the output buffer, which a looping copy writes back.
  const std::string queued = PatternBytes(40000, 9);
  const SameFileCase cases[] = {
      {"appended", "file", O_WRONLY | O_APPEND, 0, kInputIsOutput, kFailure},
      {"past-the-start", "file", O_WRONLY, 1, kInputIsOutput, kFailure},
      {"in-place", "file", O_RDWR, 0, "", 0},  // rewrites itself and ends
      // Nothing to copy, so nothing to refuse, as with cat.
      {"empty-appended", "empty", O_WRONLY | O_APPEND, 0, "", 0},
      {"empty-written-past-its-end", "empty", O_WRONLY, 5, "", 0},
      {"fifo-read-write", "fifo", O_RDWR, 0, kInputIsOutput, kFailure},
      {"fifo-write-only", "fifo", O_WRONLY, 0, kInputIsOutput, kFailure},
  };
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "file", content);
    WriteFile(dir / "empty", "");
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    fifo.Write(queued);
    std::string path = dir / c.input;
    // The test holds the FIFO's reader, so opening it to write never waits.
    Fd out(open(path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    if (c.offset != 0) {
      ASSERT_EQ(lseek(out.get(), c.offset, SEEK_SET), c.offset);
    }
    RunOptions o = Args({path});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.status, c.err);
    EXPECT_EQ(ReadFile(dir / "file"), content);
    EXPECT_EQ(ReadFile(dir / "empty"), "");
    EXPECT_TRUE(SameBytes(queued, fifo.ReadAvailable()));

    // eagerdrain refuses by the same rules, and names the file.
    fifo.Write(queued);
    // Where the first copy left a file's offset, back as the case has it.
    if (c.input != std::string("fifo")) {
      ASSERT_EQ(lseek(out.get(), c.offset, SEEK_SET), c.offset);
    }
    o = DrainArgs({path});
    o.stdout_fd = out.get();
    bool refused = c.status != 0;
    ExpectExit(
        Spawn(o), "", refused ? kDrainFailure : 0,
        refused ? "eagerdrain: " + path + ": input file is output file\n" : "");
    EXPECT_EQ(ReadFile(dir / "file"), content);
    EXPECT_EQ(ReadFile(dir / "empty"), "");
    EXPECT_TRUE(SameBytes(queued, fifo.ReadAvailable()));
  }
}
struct UnseenFileCase {
  const char* name;
  std::vector<std::string> step;  // how the line of the call to fail starts
};

// A file written in place from its start may be its own output, but one
// whose offset, or whose input, cannot be looked at may be written past
// where reading starts: refusing reads nothing, where copying might read
// its own output without end.
TEST_F(SystemCalls, FailedFileCheckRefuses) {
  const std::string content = "the file's own content\n";
  const UnseenFileCase cases[] = {
      // C libraries differ in which of the two they call.
      {"input-unseen", {"fstat(3,", "newfstatat(3,"}},
      {"offset-unknown", {"lseek(1, 0, SEEK_CUR)"}},
      {"read-start-unknown", {"lseek(3, 0, SEEK_CUR)"}},
  };
  for (const UnseenFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "file", content);
    Fd out(open((dir / "file").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "all", {dir / "file"});
    o.stdout_fd = out.get();
    // Unfailed, the copy rewrites the file with itself.
    ExpectExit(Spawn(o), "", 0);
    Step step = FindStep(ReadFile(dir / "trace"), c.step);
    ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
    ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
    FailStep(o, step, "EIO");
    ExpectExit(Spawn(o), "", kFailure, kInputIsOutput);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "file"), content);
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), 0);

    // eagerdrain names the error of the step that failed.
    o = Traced(dir / "trace", "all", {dir / "file"}, EagerdrainPath());
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    step = FindStep(ReadFile(dir / "trace"), c.step);
    ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
    ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
    FailStep(o, step, "EIO");
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, kDrainFailure);
    // The C libraries word EIO each their own way.
    const std::string named = "eagerdrain: " + dir / "file" + ": ";
    EXPECT_TRUE(r.err.starts_with(named) && r.err.ends_with("error\n") &&
                r.err.find('\n') == r.err.size() - 1)
        << r.err;
    EXPECT_EQ(ReadFile(dir / "file"), content);
  }
}

// Two fresh tmpfs mounts number their first files alike: a copy from one
// to the other is no copy into itself.
TEST(OutputFault, SameInodeElsewhereIsCopied) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root: " << std::strerror(errno);
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  Mount a("tmpfs", dir / "a", "tmpfs", 0);
  Mount b("tmpfs", dir / "b", "tmpfs", 0);
  WriteFile(dir / "a/file", "the input\n");
  WriteFile(dir / "b/file", "before\n");
  struct stat in;
  struct stat out_st;
  ASSERT_EQ(stat((dir / "a/file").c_str(), &in), 0);
  ASSERT_EQ(stat((dir / "b/file").c_str(), &out_st), 0);
  ASSERT_EQ(in.st_ino, out_st.st_ino) << "the two files must share a number";
  Fd out(open((dir / "b/file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(out.get(), 0) << std::strerror(errno);
  RunOptions o = Args({dir / "a/file"});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_EQ(ReadFile(dir / "b/file"), "before\nthe input\n");
}

struct InstanceCase {
  const char* name;
  bool dev_tty;  // FILE is /dev/tty, the other instance's terminal
};

// Each devpts instance numbers its terminals from 0, so a slave of another
// instance may carry the index of the master on standard output without
// being its slave. It is copied, named by its path or as /dev/tty.
TEST(Terminal, OtherDevptsSameIndexCopies) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root: " << std::strerror(errno);
  // The largest index this test looks for in the other instance.
  constexpr unsigned int kMostTerminals = 512;
  const InstanceCase cases[] = {
      {"slave-path", false},
      {"dev-tty", true},
  };
  for (const InstanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "pts").c_str(), 0755), 0);
    Mount pts("devpts", dir / "pts", "devpts", 0, "newinstance,ptmxmode=0666");
    Terminal output;
    std::deque<Terminal> others;
    do {
      others.emplace_back(dir / "pts/ptmx");
    } while (others.back().index() < output.index() &&
             others.size() < kMostTerminals);
    Terminal& input = others.back();
    ASSERT_EQ(input.index(), output.index());
    input.Type("a line\n");
    ASSERT_TRUE(input.WaitReadable(kTimeLimitMs));
    RunOptions o = Args({c.dev_tty ? "/dev/tty" : input.slave_path()});
    o.stdout_fd = output.master();
    if (c.dev_tty)
      o.controlling_terminal = input.slave_path();
    ExpectExit(Spawn(o), "", kFailure);
    ExpectExit(RunOn(input.slave_path()), kWouldBlock, kFailure);
  }
}

}  // namespace
}  // namespace eagerread_test
