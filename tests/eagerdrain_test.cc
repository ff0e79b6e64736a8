// eagerdrain (src/eagerdrain.cc): the same copy with the statuses that
// scripts expect, its reasons on standard error, and nothing but the data
// in the stream.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "fuse.h"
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
      // Read where it is, from the caller's offset on, as cat reads it.
      {"stdin-file-from-its-offset", {"-"}, In::kFile, 0, kText.substr(5), ""},
      // Read to its end, a file has no more for a second -, as with cat.
      {"stdin-file-twice", {"-", "-"}, In::kFile, 0, kText.substr(5), ""},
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
      // A file on - is read where it is, and opened by nobody: a lease
      // held on its description, a write lease too, stays.
      {"stdin-write-leased", {"-", "empty"}, In::kWriteLeased, 0, kText, ""},
      {"stdin-read-leased", {"-"}, In::kReadLeased, 0, kText, ""},
      // Messages longer than the room for one write go out in parts.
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
       // The newline is shown escaped: each message is one line.
       "eagerdrain: missing\\nname" + missing},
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
    // The caller's own description of standard input keeps its flags, a
    // file's offset is moved past what was read, and a datagram stays
    // queued.
    bool file = c.in == In::kFile || c.in == In::kWriteLeased ||
                c.in == In::kReadLeased;
    if (in.get() != -1) {
      EXPECT_EQ(fcntl(in.get(), F_GETFL), in_flags);
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR),
                file ? static_cast<off_t>(kText.size()) : in_offset);
    }
    if (c.in == In::kWriteLeased) {
      EXPECT_EQ(fcntl(in.get(), F_GETLEASE), F_WRLCK);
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

struct IntoItselfCase {
  const char* name;
  size_t first;   // the size of the FILE copied before b
  size_t second;  // the size of b
};

// Several FILEs into one of them, as in eagerdrain a b 1<>b: what the
// stream holds of a lands in b from its start on, past where b's read
// starts, and the copy would read it back. b is refused, and is left as
// cat leaves it: a, then the rest of b. Whether a fits the stream's first
// block or has been partly written out already, the position that counts
// is the offset and what the stream holds.
TEST(Eagerdrain, SeveralFilesIntoOneOfThem) {
  const IntoItselfCase cases[] = {
      {"short-first", 10, 1000000},
      {"first-past-a-block", 20000 + 32 * 1024, 1000000},
      // Empty, b is past its start all the same once a lands in it.
      {"empty-second", 10, 0},
  };
  for (const IntoItselfCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string a = PatternBytes(c.first, 1);
    std::string b = PatternBytes(c.second, 2);
    WriteFile(dir / "a", a);
    WriteFile(dir / "b", b);
    Fd out(open((dir / "b").c_str(), O_RDWR | O_CLOEXEC));
    RunOptions o = DrainArgs({"a", "b"});
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: b: input file is output file\n");
    EXPECT_TRUE(SameBytes(a + b.substr(std::min(a.size(), b.size())),
                          ReadFile(dir / "b")));
  }
  // Written over itself from its start, the first FILE is copied.
  TempDir dir;
  std::string f = PatternBytes(100000, 3);
  WriteFile(dir / "f", f);
  Fd out(open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  RunOptions o = DrainArgs({"f"});
  o.cwd = dir.path();
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(f, ReadFile(dir / "f")));
}

// Where standard output and error share a log, a message comes after the
// data copied before it, as cat's does, and before what comes after.
TEST(Eagerdrain, MessageAfterTheDataInASharedLog) {
  TempDir dir;
  std::string first = PatternBytes(40000, 4);
  WriteFile(dir / "first", first);
  WriteFile(dir / "last", "last\n");
  WriteFile(dir / "log", "");
  Fd log(open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  RunOptions o = DrainArgs({"first", "missing", "last"});
  o.cwd = dir.path();
  o.stdout_fd = log.get();
  // 2>&1
  o.before_exec = [] {
    return dup2(STDOUT_FILENO, STDERR_FILENO) == STDERR_FILENO;
  };
  RunResult r = Spawn(o);
  EXPECT_EQ(r.exit_status, kDrainFailure);
  EXPECT_TRUE(SameBytes(
      first + "eagerdrain: missing: No such file or directory\nlast\n",
      ReadFile(dir / "log")));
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
    // Nothing is taken that was not written: the block that could not be
    // written is still in the FIFO, with the rest.
    EXPECT_TRUE(SameBytes(data, fifo.ReadAvailable()));
  }
}

// Where standard error does not reach standard output's place, what the
// stream holds stays in it past a message; where standard output then
// fails, the FILE's reason has been given, and the write error follows.
TEST(Eagerdrain, FailedWriteAfterAMessage) {
  TempDir dir;
  WriteFile(dir / "small", "small");
  Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  RunOptions o = DrainArgs({"small", "missing", "small"});
  o.cwd = dir.path();
  o.stdout_fd = full.get();
  ExpectExit(Spawn(o), "", kDrainFailure,
             "eagerdrain: missing: No such file or directory\n" +
                 kDrainWriteError + "No space left on device\n");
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

struct MeetCase {
  const char* name;
  enum { kDup, kSameFile, kSamePipe, kElsewhere, kClosed } err;
  int writes;  // to standard output
};

// What the stream holds is written out before a message only where
// standard error reaches the same place as standard output, so that the
// message comes after the data there; elsewhere the order cannot be seen,
// and the stream keeps it. A standard error that cannot be looked at may
// reach it.
TEST_F(SystemCalls, FlushBeforeAMessageOnlyWhereBothMeet) {
  const MeetCase cases[] = {
      {"one-description", MeetCase::kDup, 2},
      {"one-file", MeetCase::kSameFile, 2},
      {"one-pipe", MeetCase::kSamePipe, 2},
      {"elsewhere", MeetCase::kElsewhere, 1},
      {"closed", MeetCase::kClosed, 2},
  };
  for (const MeetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "first", "first\n");
    WriteFile(dir / "last", "last\n");
    WriteFile(dir / "log", "");
    Fd out;
    Ends pipe;
    if (c.err == MeetCase::kSamePipe) {
      pipe = PipeEnds();
      out = std::move(pipe.peer);
    } else {
      out = Fd(open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    std::string log = dir / "log";
    const char* log_path = log.c_str();
    RunOptions o = Traced(dir / "trace", "write,lseek",
                          {"first", "missing", "last"}, EagerdrainPath());
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    if (c.err == MeetCase::kDup || c.err == MeetCase::kSamePipe)
      o.before_exec = [] { return dup2(STDOUT_FILENO, STDERR_FILENO) != -1; };
    else if (c.err == MeetCase::kSameFile)
      o.before_exec = [log_path] {
        int fd = open(log_path, O_WRONLY | O_APPEND);
        return fd != -1 && dup2(fd, STDERR_FILENO) != -1 && close(fd) == 0;
      };
    else if (c.err == MeetCase::kClosed)
      o.before_exec = [] { return close(STDERR_FILENO) == 0; };
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, kDrainFailure);
    std::string trace = ReadFile(dir / "trace");
    EXPECT_EQ(CountLines(trace, "write(1, "), c.writes) << trace;
    // Where it stands is asked only of an O_DIRECT output.
    EXPECT_EQ(CountLines(trace, "lseek(1, "), 0) << trace;
    std::string message = "eagerdrain: missing: No such file or directory\n";
    if (c.err == MeetCase::kSamePipe) {
      EXPECT_EQ(ReadReady(pipe.tool.get()), "first\n" + message + "last\n");
    } else if (c.err != MeetCase::kElsewhere && c.err != MeetCase::kClosed) {
      EXPECT_EQ(ReadFile(dir / "log"), "first\n" + message + "last\n");
    }
  }
}

// Where standard error reaches standard output's place and the write
// before a message fails, the FILE's reason is said first, then the write
// error, and eagerdrain ends at once.
TEST_F(SystemCalls, FailedWriteBeforeAMessageEndsAtOnce) {
  TempDir dir;
  WriteFile(dir / "small", "small");
  WriteFile(dir / "log", "");
  Fd log(open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  RunOptions o = Traced(dir / "trace", "write", {"small", "missing", "small"},
                        EagerdrainPath());
  o.cwd = dir.path();
  o.stdout_fd = log.get();
  o.before_exec = [] { return dup2(STDOUT_FILENO, STDERR_FILENO) != -1; };
  InjectError(o, {"write", 1}, "EIO");
  RunResult r = Spawn(o);
  ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
  std::string log_text = ReadFile(dir / "log");
  std::string reason = "eagerdrain: missing: No such file or directory\n";
  ASSERT_TRUE(log_text.starts_with(reason)) << log_text;
  RunResult said = {"", log_text.substr(reason.size()), r.exit_status};
  ExpectExitSaying(said, "", kDrainFailure, kDrainWriteError, EIO);
}

}  // namespace
}  // namespace eagerread_test
