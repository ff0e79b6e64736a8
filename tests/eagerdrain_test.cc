// eagerdrain (src/eagerdrain.cc): the same copy with the statuses that
// scripts expect, its reasons on standard error, and nothing but the data
// in the stream.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What standard input is for a case.
enum class In {
  kNull,         // /dev/null
  kFile,         // the file "text", its offset moved past its start
  kPipe,         // a pipe holding "piped", whose writer the test holds
  kSocket,       // a stream socket holding "sent", whose peer the test holds
  kDatagram,     // a datagram socket holding the message "sent"
  kWriteLeased,  // the file "text", on which the test holds a write lease
  kReadLeased,   // and a read lease
  kClosed,       // closed
};

struct DrainCase {
  const char* name;
  std::vector<std::string> args;  // run in the case's folder
  In in;
  int status;
  std::string out;
  std::string err;
};

const std::string kText = "some text, no newline";
const std::string kLive = "a FIFO's writer stays";
const std::string kGone = "a FIFO's writer has gone";

// The tool's C library's words for ENAMETOOLONG, and a newline, as a name
// of 300 bytes gets them in a message short enough for one write.
std::string TooLong() {
  RunResult r = Spawn(DrainArgs({std::string(300, 'x')}));
  return r.err.substr(r.err.rfind(": ") + 2);
}

// Every outcome of eagerread's, and eagerdrain's own: the stream holds the
// data alone, a FILE that fails is named on standard error with its reason
// and the next is copied all the same, and the status is 0 only where no
// FILE failed. Each case runs in a folder of its own, holding:
// text, empty, a folder, a FIFO with a live writer, one whose writer has
// gone and one that no writer opened, "-dash" and "new\nline".
TEST(Eagerdrain, StatusesReasonsAndData) {
  // A lease that is broken sends its holder, the test, SIGIO.
  ASSERT_NE(signal(SIGIO, SIG_IGN), SIG_ERR);
  const std::string missing = ": No such file or directory\n";
  const DrainCase cases[] = {
      {"file", {"text"}, In::kNull, 0, kText, ""},
      {"empty", {"empty"}, In::kNull, 0, "", ""},
      {"fifo-would-wait", {"fifo-live"}, In::kNull, 0, kLive, ""},
      {"fifo-writer-gone", {"fifo-gone"}, In::kNull, 0, kGone, ""},
      {"fifo-no-writer", {"fifo-none"}, In::kNull, 0, "", ""},
      {"missing",
       {"missing"},
       In::kNull,
       1,
       "",
       "eagerdrain: missing" + missing},
      {"directory",
       {"folder"},
       In::kNull,
       1,
       "",
       "eagerdrain: folder: Is a directory\n"},
      {"one-fails-in-the-middle",
       {"text", "missing", "fifo-live", "empty", "text"},
       In::kNull,
       1,
       kText + kLive + kText,
       "eagerdrain: missing" + missing},
      {"dash-after-end-of-options", {"--", "-dash"}, In::kNull, 0, "dash", ""},
      {"end-of-options-then-help",
       {"--", "--help"},
       In::kNull,
       1,
       "",
       "eagerdrain: --help" + missing},
      {"end-of-options-twice",
       {"--", "--"},
       In::kNull,
       1,
       "",
       "eagerdrain: --" + missing},
      {"unknown-option",
       {"text", "-dash"},
       In::kNull,
       kDrainUsageError,
       "",
       "eagerdrain: unknown option: -dash\n" + kDrainUsage},
      {"no-file",
       {},
       In::kNull,
       kDrainUsageError,
       "",
       "eagerdrain: no FILE named\n" + kDrainUsage},
      {"only-end-of-options",
       {"--"},
       In::kNull,
       kDrainUsageError,
       "",
       "eagerdrain: no FILE named\n" + kDrainUsage},
      {"stdin-file-from-its-start", {"-"}, In::kFile, 0, kText, ""},
      {"stdin-pipe", {"-"}, In::kPipe, 0, "piped", ""},
      {"stdin-socket", {"-"}, In::kSocket, 0, "sent", ""},
      {"stdin-after-end-of-options", {"--", "-"}, In::kPipe, 0, "piped", ""},
      // Read where it is, the socket is never closed: a second - finds it.
      {"stdin-socket-twice", {"-", "-"}, In::kSocket, 0, "sent", ""},
      {"stdin-datagram",
       {"-"},
       In::kDatagram,
       1,
       "",
       "eagerdrain: -: No such device or address\n"},
      // Messages longer than the room for one write go out in parts.
      // - opened anew is a reader like any other: its open breaks a write
      // lease, and would wait for the holder to let go, so it fails at
      // once; a read lease stays.
      {"stdin-write-leased",
       {"-", "empty"},
       In::kWriteLeased,
       1,
       "",
       "eagerdrain: -: Resource temporarily unavailable\n"},
      {"stdin-read-leased", {"-"}, In::kReadLeased, 0, kText, ""},
      {"name-longer-than-a-message",
       {std::string(5000, 'n')},
       In::kNull,
       1,
       "",
       "eagerdrain: " + std::string(5000, 'n') + ": " + TooLong()},
      {"name-that-fills-a-message",
       {std::string(4090, 'n')},
       In::kNull,
       1,
       "",
       "eagerdrain: " + std::string(4090, 'n') + ": " + TooLong()},
      {"stdin-closed-after-a-file",
       {"text", "-"},
       In::kClosed,
       1,
       kText,
       "eagerdrain: -: Bad file descriptor\n"},
      // Opened first, with descriptor 0 closed, text takes its number, and
      // must not be read again as -.
      {"stdin-closed-before-a-file",
       {"-", "text", "-"},
       In::kClosed,
       1,
       kText,
       "eagerdrain: -: Bad file descriptor\neagerdrain: -: Bad file "
       "descriptor\n"},
      {"name-with-a-newline",
       {"new\nline", "missing\nname"},
       In::kNull,
       1,
       "nl",
       "eagerdrain: missing\nname" + missing},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "text", kText);
    WriteFile(dir / "empty", "");
    WriteFile(dir / "-dash", "dash");
    WriteFile(dir / "new\nline", "nl");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    NamedPipe live(dir / "fifo-live");
    live.OpenWriter();
    live.Write(kLive);
    NamedPipe gone(dir / "fifo-gone");
    gone.OpenWriter();
    gone.Write(kGone);
    gone.CloseWriter();
    NamedPipe none(dir / "fifo-none");

    RunOptions o = DrainArgs(c.args);
    o.cwd = dir.path();
    Fd in;
    Fd held;
    switch (c.in) {
      case In::kNull:
        break;
      case In::kFile:
        in = Fd(open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(lseek(in.get(), 5, SEEK_SET), 5);
        break;
      case In::kWriteLeased:
      case In::kReadLeased:
        in = Fd(open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(fcntl(in.get(), F_SETLEASE,
                        c.in == In::kWriteLeased ? F_WRLCK : F_RDLCK),
                  0)
            << std::strerror(errno);
        break;
      case In::kPipe:
      case In::kSocket:
      case In::kDatagram: {
        Ends ends = c.in == In::kPipe     ? PipeEnds()
                    : c.in == In::kSocket ? UnixSockets(SOCK_STREAM)
                                          : UnixSockets(SOCK_DGRAM);
        in = std::move(ends.tool);
        held = std::move(ends.peer);
        std::string data = c.in == In::kPipe ? "piped" : "sent";
        ASSERT_EQ(write(held.get(), data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
        break;
      }
      case In::kClosed:
        o.close_stdin = true;
        break;
    }
    o.stdin_fd = in.get();
    int in_flags = in.get() == -1 ? -1 : fcntl(in.get(), F_GETFL);
    off_t in_offset = in.get() == -1 ? -1 : lseek(in.get(), 0, SEEK_CUR);
    ExpectExit(Spawn(o), c.out, c.status, c.err);
    // The caller's own description of standard input is left as it was,
    // its offset too, and a datagram stays queued.
    if (in.get() != -1) {
      EXPECT_EQ(fcntl(in.get(), F_GETFL), in_flags);
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), in_offset);
    }
    if (c.in == In::kWriteLeased) {
      EXPECT_NE(fcntl(in.get(), F_GETLEASE), F_WRLCK);
    }
    if (c.in == In::kReadLeased) {
      EXPECT_EQ(fcntl(in.get(), F_GETLEASE), F_RDLCK);
    }
    if (c.in == In::kDatagram) {
      char message[16];
      EXPECT_EQ(recv(in.get(), message, sizeof message, MSG_DONTWAIT), 4);
    }
    // A usage error reads nothing.
    if (c.status == kDrainUsageError) {
      EXPECT_EQ(live.ReadAvailable(), kLive);
    }
  }
}

// --help and --version go to standard output, with status 0, wherever they
// stand before "--", and read no FILE.
TEST(Eagerdrain, HelpAndVersion) {
  TempDir dir;
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.Write("kept");
  const std::vector<std::string> calls[] = {
      {"--help"}, {fifo.path(), "--help"}, {"--version"}};
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args.back());
    RunResult r = Spawn(DrainArgs(args));
    ExpectExit(r, r.out, 0);
    if (args.back() == "--help")
      EXPECT_TRUE(r.out.starts_with(kDrainUsage)) << r.out;
    else
      EXPECT_TRUE(r.out.starts_with("eagerdrain ")) << r.out;
  }
  EXPECT_EQ(fifo.ReadAvailable(), "kept");
}

struct SelfCase {
  const char* name;
  std::vector<std::string> args;
  bool stdin_is_file;
};

// A FILE that is its own output, by eagerread's rules, is refused and
// named, with nothing read or written, and the next FILE is still copied:
// the file appended to itself, by its name, as /dev/stdin and as -.
TEST(Eagerdrain, InputThatIsItsOwnOutput) {
  const SelfCase cases[] = {
      {"by-name", {"f", "other"}, false},
      {"dev-stdin", {"/dev/stdin", "other"}, true},
      {"dash", {"-", "other"}, true},
  };
  for (const SelfCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", "held\n");
    WriteFile(dir / "other", "more\n");
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    Fd in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    RunOptions o = DrainArgs(c.args);
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    if (c.stdin_is_file)
      o.stdin_fd = in.get();
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: " + c.args[0] + ": input file is output file\n");
    EXPECT_EQ(ReadFile(dir / "f"), "held\nmore\n");
  }
}

struct WriteFailCase {
  const char* name;
  const char* output;  // "full", "closed", "read-only" or "pipe"
  std::string err;
  int signal;
  bool ignore_sigpipe;
};

// A write that fails ends eagerdrain at once, with the reason, status 1,
// and no FILE after it opened; a standard output that cannot be written
// at all is found before any FILE is read. A reader that has gone ends it
// by SIGPIPE, as it ends cat, unless SIGPIPE is ignored.
TEST(Eagerdrain, FailedWriteEndsAtOnce) {
  constexpr size_t kFirstBlock = size_t{32} * 1024;
  const WriteFailCase cases[] = {
      {"full", "full", kDrainWriteError + "No space left on device\n", 0,
       false},
      {"closed", "closed", kDrainWriteError + "Bad file descriptor\n", 0,
       false},
      {"read-only", "read-only", kDrainWriteError + "Bad file descriptor\n", 0,
       false},
      {"reader-gone", "pipe", "", SIGPIPE, false},
      {"reader-gone-sigpipe-ignored", "pipe",
       kDrainWriteError + "Broken pipe\n", 0, true},
  };
  for (const WriteFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    std::string data = PatternBytes(kFirstBlock + 4 * kChunk);
    fifo.Write(data);
    RunOptions o = DrainArgs({fifo.path(), "missing"});
    o.ignore_sigpipe = c.ignore_sigpipe;
    Fd out;
    std::string out_name = c.output;
    if (out_name == "full") {
      out = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
    } else if (out_name == "read-only") {
      out = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (out_name == "pipe") {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      close(ends[0]);
      out = Fd(ends[1]);
    } else {
      o.close_stdout = true;
    }
    o.stdout_fd = out.get();
    RunResult r = Spawn(o);
    if (c.signal != 0) {
      EXPECT_EQ(r.signal, c.signal);
    } else {
      ExpectExit(r, "", kDrainFailure, c.err);
    }
    // Nothing is read past the block that could not be written, and
    // nothing at all where standard output was never writable.
    bool unwritable = out_name == "closed" || out_name == "read-only";
    EXPECT_TRUE(SameBytes(data.substr(unwritable ? 0 : kFirstBlock),
                          fifo.ReadAvailable()));
  }
}

// Each FILE is let go of once copied: many more FILEs than the process
// may hold open are all copied.
TEST(Eagerdrain, ManyFilesFewDescriptors) {
  constexpr int kMaxFiles = 8;
  TempDir dir;
  std::vector<std::string> names;
  std::string want;
  for (int i = 0; i < 4 * kMaxFiles; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    names.push_back(name);
    WriteFile(dir / names.back(), names.back());
    want += names.back();
  }
  RunOptions o = DrainArgs(names);
  o.cwd = dir.path();
  o.max_files = kMaxFiles;
  ExpectExit(Spawn(o), want, 0);
}

// A read that a signal interrupted hands over nothing, and is made again:
// strace fails the first with EINTR.
TEST_F(SystemCalls, DrainReadsAgainAfterEintr) {
  TempDir dir;
  std::string data = PatternBytes(2 * kChunk + 1);
  WriteFile(dir / "data", data);
  RunOptions o =
      Traced(dir / "trace", "fcntl,read", {dir / "data"}, EagerdrainPath());
  ExpectExit(Spawn(o), data, 0);
  Step first = FindStep(ReadFile(dir / "trace"), {"read(3, "});
  ASSERT_GT(first.occurrence, 0) << ReadFile(dir / "trace");
  InjectError(o, first, "EINTR");
  ExpectExit(Spawn(o), data, 0);
  EXPECT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
}

// Standard input is looked at only where - is named: every other start
// makes no call on descriptor 0.
TEST_F(SystemCalls, DrainLooksAtStdinIfNamed) {
  TempDir dir;
  WriteFile(dir / "data", "data");
  for (const char* name : {"-", "data"}) {
    SCOPED_TRACE(name);
    RunOptions o = Traced(dir / "trace", "fstat,newfstatat,getsockopt", {name},
                          EagerdrainPath());
    o.cwd = dir.path();
    Spawn(o);
    std::string trace = ReadFile(dir / "trace");
    bool looked = trace.find("fstat(0,") != std::string::npos ||
                  trace.find("newfstatat(0,") != std::string::npos;
    EXPECT_EQ(looked, std::string(name) == "-") << trace;
  }
}

}  // namespace
}  // namespace eagerread_test
