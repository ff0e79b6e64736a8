// End-to-end tests: the built eagerread run on real files, named pipes and
// terminals, its output compared byte for byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"

namespace eagerread_test {
namespace {

// --- Command line ---------------------------------------------------------

TEST(CommandLine, NoPathShowsUsageAsInvoked) {
  RunOptions o;
  o.argv = {"./some dir/eagerread"};
  ExpectExit(Spawn(o), "Usage: ./some dir/eagerread" + kUsageTail, kFailure);
}

TEST(CommandLine, InvocationNameIsNotAFormat) {
  RunOptions o;
  o.argv = {"%s%n%x%%"};
  ExpectExit(Spawn(o), "Usage: %s%n%x%%" + kUsageTail, kFailure);
}

TEST(CommandLine, TwoPathsReadNeither) {
  TempDir dir;
  WriteFile(dir / "a", "first\n");
  WriteFile(dir / "b", "second\n");
  RunOptions o;
  o.argv = {"eagerread", dir / "a", dir / "b"};
  ExpectExit(Spawn(o), "Usage: eagerread" + kUsageTail, kFailure);
}

TEST(CommandLine, EmptyArgvStillShowsUsage) {
  RunOptions o;  // argv stays empty
  RunResult r = Spawn(o);
  // Linux 5.18 and later hand such a program a single empty name instead.
  if (r.out != "Usage: " + kUsageTail) {
    EXPECT_EQ(r.out, "Usage: eagerread" + kUsageTail);
  }
  EXPECT_EQ(r.exit_status, kFailure);
  EXPECT_EQ(r.err, "");
}

struct DashCase {
  const char* name;
  const char* path;
  std::string out;
  int status;
};

TEST(CommandLine, DashPathIsJustAPath) {
  TempDir dir;
  WriteFile(dir / "-", "a file named dash\n");
  WriteFile(dir / "-n", "a file named -n\n");
  const DashCase cases[] = {
      {"dash", "-", "a file named dash\n", 0},
      {"option-like", "-n", "a file named -n\n", 0},
      {"double-dash", "--", kOpenFailed, kFailure},
  };
  for (const DashCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = Args({c.path});
    o.cwd = dir.path();
    ExpectExit(Spawn(o), c.out, c.status);
  }
}

// --- Regular files --------------------------------------------------------

class FileSize : public ::testing::TestWithParam<size_t> {};

// Copied whole, and ends with 0.
TEST_P(FileSize, CopiedWhole) {
  TempDir dir;
  std::string data = PatternBytes(GetParam());
  WriteFile(dir / "f", data);
  ExpectExit(RunOn(dir / "f"), data, 0);
}

// Around the chunk and the first write block.
INSTANTIATE_TEST_SUITE_P(Sizes, FileSize,
                         ::testing::Values(0, 1, kChunk - 1, kChunk, kChunk + 1,
                                           3 * kChunk + 17, 8 * kChunk - 1,
                                           8 * kChunk, 8 * kChunk + 1,
                                           (1 << 20) + 5),
                         [](const auto& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

TEST(RegularFile, EveryByteValuePasses) {
  TempDir dir;
  std::string data;
  for (int round = 0; round < 2; ++round) {
    for (int v = 0; v < 256; ++v)
      data.push_back(static_cast<char>(v));
  }
  WriteFile(dir / "bytes", data);
  ExpectExit(RunOn(dir / "bytes"), data, 0);
}

// --- Open and read failures -----------------------------------------------

TEST(OpenFailure, MissingEmptyOrThroughAFile) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (const std::string& path :
       {dir / "missing", std::string(), dir / "file/below"}) {
    SCOPED_TRACE(path);
    ExpectExit(RunOn(path), kOpenFailed, kFailure);
  }
}

struct PermissionCase {
  const char* name;
  bool directory;
  int mode;
  std::string out;
  int status;
};

// Root ignores permission bits, so the tool runs as nobody here, from a
// folder that nobody can reach.
TEST(Permissions, AppliedToTheCaller) {
  TempDir dir;
  std::string program = StageExecutable(dir);
  const PermissionCase cases[] = {
      {"readable-file", false, 0644, "content\n", 0},
      {"unreadable-file", false, 0200, kOpenFailed, kFailure},
      {"readable-directory", true, 0755, kWouldBlock, kFailure},
      {"unreadable-directory", true, 0311, kOpenFailed, kFailure},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    if (c.directory) {
      ASSERT_EQ(mkdir(path.c_str(), static_cast<mode_t>(c.mode)), 0);
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    } else {
      WriteFile(path, "content\n", c.mode);
    }
    RunOptions o = Args({path});
    o.program = program;
    o.unprivileged = true;
    ExpectExit(Spawn(o), c.out, c.status);
  }
}

TEST(ReadFailure, DirectoryCannotBeRead) {
  TempDir dir;
  ExpectExit(RunOn(dir.path()), kWouldBlock, kFailure);
}

// --- Named pipes ----------------------------------------------------------

struct PipeCase {
  const char* name;
  std::string data;
  std::string out;
  int status;
  bool writer_stays;
};

const std::string kChunks = PatternBytes(3 * kChunk + 5, 7);

const PipeCase kPipeCases[] = {
    // The message follows the data on the same line.
    {"NoNewlineWriterOpen", "no newline", "no newline" + kWouldBlock, kFailure,
     true},
    {"EmptyWriterOpen", "", kWouldBlock, kFailure, true},
    {"WriterGone", "all of it\n", "all of it\n", 0, false},
    {"ChunksWriterOpen", kChunks, kChunks + kWouldBlock, kFailure, true},
    {"ChunksWriterGone", kChunks, kChunks, 0, false},
};

void PrintTo(const PipeCase& c, std::ostream* os) {
  *os << c.name;
}

class Fifo : public ::testing::TestWithParam<PipeCase> {};

// Copies what is ready, then stops.
TEST_P(Fifo, Copies) {
  const PipeCase& c = GetParam();
  TempDir dir;
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.Write(c.data);
  if (!c.writer_stays)
    fifo.CloseWriter();
  ExpectExit(RunOn(fifo.path()), c.out, c.status);
}

INSTANTIATE_TEST_SUITE_P(Named, Fifo, ::testing::ValuesIn(kPipeCases),
                         [](const auto& info) { return info.param.name; });

TEST(NamedPipe, NoWriterEverEndsWithZero) {
  TempDir dir;
  std::string path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  ExpectExit(RunOn(path), "", 0);
}

// --- Terminals ------------------------------------------------------------

struct TerminalCase {
  const char* name;
  std::string typed;
  std::string out;
  int status;
  bool raw = false;
  unsigned char vtime = 0;  // raw only
};

TEST(Terminal, CopiesWhatIsReadyThenStops) {
  const TerminalCase cases[] = {
      {"one-line", "typed ahead\n", "typed ahead\n" + kWouldBlock, kFailure},
      {"line-then-partial", "line\npartial", "line\n" + kWouldBlock, kFailure},
      // An end-of-file character at the start of a line ends the copy.
      {"eof-typed-ahead", "line\n\x04later\n", "line\n", 0},
      // After a partial line it only hands that over, and the copy goes on.
      {"eof-after-partial-line",
       "abc\x04"
       "def\n",
       "abcdef\n" + kWouldBlock, kFailure},
      // With VMIN and VTIME 0 a read that finds nothing returns 0, the end
      // of the data; with a VTIME it would wait, so it fails at once.
      {"raw", "no enter", "no enter", 0, true},
      {"raw-with-vtime", "no enter", "no enter" + kWouldBlock, kFailure, true,
       1},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal tty;
    if (c.raw)
      tty.MakeRaw(c.vtime);
    tty.Type(c.typed);
    ASSERT_TRUE(tty.WaitReadable(kTimeLimitMs));
    ExpectExit(RunOn(tty.slave_path()), c.out, c.status);
  }
}

TEST(Terminal, PartialLineIsNotReady) {
  Terminal tty;
  tty.Type("no enter yet");
  ExpectExit(RunOn(tty.slave_path()), kWouldBlock, kFailure);
}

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

// Fills a pipe to capacity and leaves its writing end blocking, so that
// the next write to it waits.
void FillPipe(int w) {
  ASSERT_EQ(fcntl(w, F_SETFL, O_NONBLOCK), 0);
  static const std::string kBlock(kChunk, 'x');
  while (write(w, kBlock.data(), kBlock.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(w, F_SETFL, 0), 0);
}

// Waits, within the time limit, until pid holds path open as descriptor fd.
bool WaitForOpen(pid_t pid, int fd, const std::string& path) {
  std::string link =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const timespec nap = {0, 1000000};
  for (int waited = 0; waited < kTimeLimitMs; ++waited) {
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && path == std::string(target, static_cast<size_t>(n)))
      return true;
    nanosleep(&nap, nullptr);
  }
  return false;
}

// Field 7 of /proc/PID/stat: the device number of the controlling terminal.
std::string ControllingTerminal(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields 3 to 7 follow the command name, which may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 7; ++i)
    rest >> field;
  return field;
}

// A session leader without a controlling terminal, as a service is, would
// take the terminal it opens; the kernel then hangs it up for every other
// process when the tool exits.
TEST(Terminal, NeverTheControllingTerminal) {
  Terminal tty;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]);
  Fd w(p[1]);
  FillPipe(w.get());
  // The full pipe holds the tool in its first write, with the terminal
  // still open.
  RunOptions o = Args({tty.slave_path()});
  o.stdout_fd = w.get();
  o.new_session = true;
  Child child = Start(o);
  bool opened = WaitForOpen(child.pid, 3, tty.slave_path());
  std::string terminal = opened ? ControllingTerminal(child.pid) : "";
  kill(child.pid, SIGKILL);
  RunResult result = Finish(child);
  ASSERT_TRUE(opened) << "the tool never opened " << tty.slave_path();
  EXPECT_EQ(terminal, "0");
  EXPECT_EQ(result.signal, SIGKILL);
}

// --- Output faults --------------------------------------------------------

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

struct SameFileCase {
  const char* name;
  const char* input;  // "file", "empty" or "fifo"
  int flags;          // standard output opened on the input with these
  int offset;         // and placed here
  std::string err;
  int status;
};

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
  }
}

struct DirectCase {
  const char* name;
  const char* input;  // "file" or "fifo"
  size_t size;
  size_t packet;  // > 0: the FIFO is fed in packets, and read one at a time
  bool writer_stays;
  bool append;
  size_t already;  // bytes already in the output
};

// An O_DIRECT write must be whole blocks at a whole-block offset; cat and
// dd copy into such a file. Sizes that end off a block, short reads in the
// middle of a copy and the message must all get there, and the caller's
// description keep O_DIRECT, with its offset at the end of the copy.
TEST(Output, DirectIoGetsEveryByte) {
  const DirectCase cases[] = {
      {"whole-blocks", "file", 12 * kChunk, 0, false, false, 0},
      {"one-past-a-block", "file", kChunk + 1, 0, false, false, 0},
      {"one-past-the-buffer", "file", 8 * kChunk + 1, 0, false, false, 0},
      {"large-off-a-block", "file", (1 << 20) + 3, 0, false, false, 0},
      {"fifo-writer-stays", "fifo", 2 * kChunk, 0, true, false, 0},
      {"fifo-short-reads", "fifo", 40000, 1000, false, false, 0},
      {"appended-off-a-block", "file", 8 * kChunk + 1, 0, false, true, 100},
      {"appended-large", "file", size_t{2} << 20, 0, false, true, 1000},
      {"appended-to-empty", "file", kChunk + 1, 0, false, true, 0},
  };
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(c.size, 3);
    std::string before = PatternBytes(c.already, 4);
    WriteFile(dir / "file", data);
    WriteFile(dir / "out", before);
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    if (c.packet > 0)
      fifo.WritePackets(data, c.packet);
    else if (c.input == std::string("fifo"))
      fifo.Write(data);
    if (!c.writer_stays)
      fifo.CloseWriter();
    int append = c.append ? O_APPEND : 0;
    Fd out(
        open((dir / "out").c_str(), O_WRONLY | append | O_DIRECT | O_CLOEXEC));
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Args({dir / c.input});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.writer_stays ? kFailure : 0);
    std::string want = before;
    want += data;
    if (c.writer_stays)
      want += kWouldBlock;
    EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
    EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    // Where any writer leaves the offset: after the last byte written.
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
  }
}

// Opens path for writing with O_DIRECT after the bytes it holds, off a
// block: appended to, or at a shared offset placed there.
Fd OpenDirectAfter(const std::string& path, bool append) {
  Fd fd(open(path.c_str(),
             O_WRONLY | (append ? O_APPEND : 0) | O_DIRECT | O_CLOEXEC));
  if (fd.get() != -1 && !append)
    lseek(fd.get(), 0, SEEK_END);
  return fd;
}

// A message refused by an O_DIRECT standard error gets there too, made
// without O_DIRECT on standard error's own description: here the input is
// its own appended O_DIRECT output, and the refusal goes to standard
// error alone, never into standard output's file.
TEST(OutputFault, DirectStderrGetsTheMessage) {
  TempDir dir;
  const std::string content = "the file's own content\n";
  WriteFile(dir / "file", content);
  WriteFile(dir / "err", "");
  Fd out = OpenDirectAfter(dir / "file", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  const std::string err = dir / "err";
  RunOptions o = Args({dir / "file"});
  o.stdout_fd = out.get();
  o.before_exec = [&err] {
    int fd = open(err.c_str(), O_WRONLY | O_DIRECT);
    return fd != -1 && dup2(fd, STDERR_FILENO) != -1 && close(fd) == 0;
  };
  ExpectExit(Spawn(o), "", kFailure);
  EXPECT_EQ(ReadFile(dir / "err"), kInputIsOutput);
  EXPECT_EQ(ReadFile(dir / "file"), content);
}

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

// --- System calls ---------------------------------------------------------

constexpr char kStrace[] = "/usr/bin/strace";

// Every test here traces the tool, and skips where strace is missing.
class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0)
      GTEST_SKIP() << kStrace << " is not installed; apt-get install strace";
  }
};

// eagerread run under strace, which writes the calls named to trace_file.
RunOptions Traced(const std::string& trace_file, const std::string& calls,
                  const std::vector<std::string>& args) {
  RunOptions o;
  o.program = kStrace;
  // LeakSanitizer cannot run under ptrace, so a sanitizer build of the
  // tool is traced with it off.
  o.argv = {"strace",
            "-o",
            trace_file,
            "-e",
            "trace=" + calls,
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            EagerreadPath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

// What strace shows the tool doing with one file: the arguments of the
// open that named it, and those of each read of the descriptor it gave.
// Whatever a dynamic loader or a sanitizer's run-time opens is left out.
struct FileCalls {
  std::string open;
  std::vector<std::string> reads;
};

// What stands between the parentheses of a traced call.
std::string Arguments(const std::string& line) {
  size_t open = line.find('(');
  return line.substr(open + 1, line.rfind(')') - open - 1);
}

FileCalls TracedCallsOn(const std::string& trace, const std::string& path) {
  FileCalls calls;
  std::string read_prefix;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // C libraries differ in which of the two they call.
    bool is_open = line.starts_with("open(") || line.starts_with("openat(");
    if (read_prefix.empty() && is_open &&
        line.find('"' + path + '"') != std::string::npos) {
      calls.open = Arguments(line);
      read_prefix = "read(" + line.substr(line.rfind("= ") + 2) + ", ";
    } else if (!read_prefix.empty() && line.starts_with(read_prefix)) {
      calls.reads.push_back(Arguments(line));
    }
  }
  return calls;
}

// The text after the last ", " of a call's arguments.
std::string LastArgument(const std::string& args) {
  return args.substr(args.rfind(", ") + 2);
}

// Devices and /proc files answer per read, so the read size is part of
// what the tool gives; so are the open flags.
TEST_F(SystemCalls, OpenFlagsAndChunkReads) {
  TempDir dir;
  std::string data = PatternBytes(3 * kChunk + 5);
  WriteFile(dir / "f", data);
  RunOptions o = Traced(dir / "trace", "open,openat,read", {dir / "f"});
  ExpectExit(Spawn(o), data, 0);
  std::string trace = ReadFile(dir / "trace");
  FileCalls calls = TracedCallsOn(trace, dir / "f");

  ASSERT_FALSE(calls.open.empty()) << trace;
  std::set<std::string> flags;
  std::istringstream words(LastArgument(calls.open));
  for (std::string flag; std::getline(words, flag, '|');)
    flags.insert(flag);
  // x86-64 kernels add O_LARGEFILE to every open; some C libraries ask.
  flags.erase("O_LARGEFILE");
  EXPECT_EQ(flags,
            (std::set<std::string>{"O_RDONLY", "O_NONBLOCK", "O_NOCTTY"}))
      << calls.open;

  EXPECT_EQ(calls.reads.size(), 5U) << trace;  // 3 full, 5 bytes, the end
  for (const std::string& args : calls.reads)
    EXPECT_EQ(LastArgument(args), std::to_string(kChunk)) << args;
}

struct BlockCase {
  const char* name;
  size_t size;
  const char* output;  // a path opened for writing, or "" for a file
  size_t first;        // the size of the first write
  size_t largest;      // and of the largest
};

// A copy starts with small writes, so that one of a few hundred KiB
// touches no more of the buffer than it needs; a long one grows to the
// largest block that its output takes.
TEST_F(SystemCalls, BlockStartsSmallAndGrows) {
  constexpr size_t kFirst = size_t{32} << 10;
  const BlockCase cases[] = {
      {"300-kib-to-a-file", size_t{300} << 10, "", kFirst, kFirst},
      // The block reaches its largest after 14 MiB.
      {"16-mib-to-dev-null", size_t{16} << 20, "/dev/null", kFirst,
       size_t{256} << 10},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "data", PatternBytes(c.size));
    std::string output = *c.output != '\0' ? c.output : dir / "out";
    Fd out(open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
    o.argv.insert(o.argv.begin() + 1, {"-s", "0"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    std::vector<size_t> writes;
    std::istringstream lines(ReadFile(dir / "trace"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("write(1, "))
        writes.push_back(std::stoul(LastArgument(Arguments(line))));
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), c.first);
    EXPECT_EQ(*std::max_element(writes.begin(), writes.end()), c.largest);
  }
}

// Short reads leave the buffer off a page when it fills; what is past the
// last whole page waits for the next write, so that every write but the
// last of the copy is whole pages and goes direct. The copy is larger
// than the largest block, so the buffer fills at every block size.
TEST_F(SystemCalls, DirectOffForLastWriteOnly) {
  constexpr size_t kPacket = 4000;
  // Fewer than the FIFO holds, and not a whole number of pages in all.
  constexpr size_t kPackets = 255;
  TempDir dir;
  std::string data = PatternBytes(kPackets * kPacket);
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.WritePackets(data, kPacket);
  fifo.CloseWriter();
  Fd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC,
              0644));
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "write", {fifo.path()});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(data, ReadFile(dir / "out")));

  std::string trace = ReadFile(dir / "trace");
  int refused = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("write(1, ") &&
        line.find("= -1 EINVAL") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(refused, 1) << trace;
}

// A signal that arrives while O_DIRECT is off for a refused write ends
// the tool only once O_DIRECT is back: the caller's description outlives
// the tool. strace sends it as the undirected write returns. 32 to 34
// are the real-time signals that C libraries keep for themselves, and
// that sigfillset() leaves out; 34 is what a shell's kill -RTMIN sends.
TEST_F(SystemCalls, SignalWaitsForDirectBack) {
  TempDir dir;
  // Written at a shared offset off a block, the first write is refused
  // and the second, made without O_DIRECT, takes the signal.
  WriteFile(dir / "data", PatternBytes(kChunk + 100));
  WriteFile(dir / "out", std::string(100, 'x'));
  Fd out = OpenDirectAfter(dir / "out", false);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  // SIGXFSZ dumps core by default; none is wanted in the test's folder.
  const rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  const int signals[] = {SIGTERM, SIGINT, SIGXFSZ, 32, 33, 34};
  for (int signal : signals) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
    o.argv.insert(
        o.argv.begin() + 1,
        {"-e", "inject=write:signal=" + std::to_string(signal) + ":when=2"});
    o.stdout_fd = out.get();
    // strace ends itself by the signal that ended the tool, or, for one
    // that its own C library keeps, exits with 128 and its number.
    RunResult r = Spawn(o);
    EXPECT_EQ(r.signal != 0 ? r.signal : r.exit_status - 128, signal);
    EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    ASSERT_EQ(fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_DIRECT),
              0);
  }
}

// An appended file takes what O_DIRECT refuses through a description of
// the tool's own on the same file, so that the flags the caller shares
// with others are never changed, not even for a moment.
TEST_F(SystemCalls, AppendedLeavesFlagsAlone) {
  TempDir dir;
  const std::string before(100, 'x');
  std::string data = PatternBytes(3 * kChunk + 100);
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "fcntl,write", {dir / "data"});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  std::string trace = ReadFile(dir / "trace");
  EXPECT_EQ(trace.find("fcntl(1, F_SETFL"), std::string::npos) << trace;
  EXPECT_NE(trace.find("= -1 EINVAL"), std::string::npos) << trace;
}

struct EinvalCase {
  const char* name;
  const char* output;  // a path opened for writing, or "" for an eventfd
};

// EINVAL that O_DIRECT cannot have caused is a failure at once: no retry
// can succeed. An eventfd takes only 8-byte counts, and a proc or sysfs
// file refuses what it cannot parse; none can take O_DIRECT, so no
// process sharing the description can have set it. What is written is no
// number, so nothing is changed.
TEST_F(SystemCalls, RealEinvalFailsAtOnce) {
  const EinvalCase cases[] = {
      {"eventfd", ""},
      {"proc-file", "/proc/self/oom_score_adj"},
      {"sysfs-file", "/sys/class/net/lo/mtu"},
  };
  for (const EinvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "data", "abc");
    Fd out(*c.output != '\0' ? open(c.output, O_WRONLY | O_CLOEXEC)
                             : eventfd(0, EFD_CLOEXEC));
    // A container may mount /sys read-only, and a user may not write it.
    if (out.get() == -1 && (errno == EROFS || errno == EACCES)) {
      std::printf("%s: skipped, %s\n", c.name, std::strerror(errno));
      continue;
    }
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", kFailure, kWriteFailed);
    std::string trace = ReadFile(dir / "trace");
    int writes = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
      writes += line.starts_with("write(1, ") ? 1 : 0;
    EXPECT_LE(writes, 2) << trace;
  }
}

struct SyncCase {
  int flag;
  const char* shown;  // as strace names it
};

// The own description writes as durably as the caller's: it carries
// O_SYNC or O_DSYNC where that does.
TEST_F(SystemCalls, OwnDescriptionKeepsSync) {
  const SyncCase cases[] = {{O_SYNC, "O_SYNC"}, {O_DSYNC, "O_DSYNC"}};
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    WriteFile(dir / "data", PatternBytes(kChunk + 1));
    WriteFile(dir / "out", std::string(100, 'x'));
    Fd out(open((dir / "out").c_str(),
                O_WRONLY | O_APPEND | O_DIRECT | c.flag | O_CLOEXEC));
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "open,openat", {dir / "data"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    FileCalls calls = TracedCallsOn(ReadFile(dir / "trace"), "/proc/self/fd/1");
    ASSERT_FALSE(calls.open.empty()) << "no own description was opened";
    std::set<std::string> flags;
    std::istringstream words(LastArgument(calls.open));
    for (std::string flag; std::getline(words, flag, '|');)
      flags.insert(flag);
    EXPECT_EQ(flags.count(c.shown), 1U) << calls.open;
  }
}

// O_DIRECT goes back only where the tool took it off. A sibling that has
// it off for a write of its own when the tool's write is refused puts it
// back itself, and the tool must leave it off until then. strace holds
// the refused write while the test takes O_DIRECT off, as such a sibling
// would.
TEST_F(SystemCalls, DirectOffBySiblingStaysOff) {
  TempDir dir;
  std::string data = PatternBytes(kChunk + 100);
  const std::string before(100, 'x');
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", false);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
  // Long enough for the test to act in, however loaded the machine.
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:delay_exit=3000000:when=1"});
  o.stdout_fd = out.get();
  WriteFile(dir / "trace", "");
  Child child = Start(o);
  // strace shows the refused write as it starts to hold it.
  bool held = false;
  const timespec nap = {0, 1000000};
  for (int waited = 0; !held && waited < kTimeLimitMs; ++waited) {
    std::string trace = ReadFile(dir / "trace");
    held =
        trace.find("EINVAL (Invalid argument) (DELAYED)") != std::string::npos;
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

}  // namespace
}  // namespace eagerread_test
