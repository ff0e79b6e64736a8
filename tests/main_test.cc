// The tool's road, end to end: the command line, regular files, named
// pipes and terminals copied until a read would wait, the failures of the
// open and of a read, and the open flags and read sizes that strace shows.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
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

}  // namespace
}  // namespace eagerread_test
