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

// What standard input is for a case of StdinKinds.
enum class Source {
  kFileAtOffset,     // "0123456789", read from offset 4
  kFileNotOpenable,  // the same, 0600 and root's, handed to nobody
  kPipe,             // a pipe holding "piped", its writer held
  kNamedFifo,        // a named FIFO holding "queued", its writer held,
                     // opened non-blocking
  kPrivateFifo,      // the same, 0600 and root's, handed to nobody
  kPtySlave,         // a terminal's slave, "typed\n" typed at it
  kPtyMaster,        // a terminal's master, "shown\n" written at its slave
  kDevNull,          // /dev/null
  kStreamSocket,     // a stream socket holding "sent"
  kDatagramSocket,   // a datagram socket holding the message "sent"
  kWriteOnly,        // a file opened for writing only
  kWriteOnlyDevice,  // /dev/null opened for writing only
  kPathOnly,         // /dev/null opened as a path alone (O_PATH)
  kBlockDevice,      // a loop device over "0123456789", read from offset 4
  kClosed,           // closed
};

struct StdinCase {
  const char* name;
  Source source;
  bool unprivileged;  // eagerdrain runs as nobody
  int status;
  std::string out;
  std::string err;
  std::string left;  // what the source still holds after
};

// Whatever fd has ready, read without waiting.
std::string ReadReady(int fd) {
  std::string got;
  char buf[4096];
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == -1 && errno == ENOTSOCK)
      n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// - is read as cat reads it: where it is, from the caller's offset and
// with the caller's rights, wherever that cannot wait, as a description
// the caller made non-blocking cannot, and opened anew only where it must
// be, a terminal or a named FIFO left blocking. Its flags stay as the
// caller has them, a file's offset is left after what was read, and what
// is not read stays in the source: a pseudo-terminal's master, which
// opened anew would be a new terminal, is refused and left as it is, and
// so is a datagram.
TEST(Eagerdrain, StdinKinds) {
  const std::string bad = "eagerdrain: -: Bad file descriptor\n";
  const StdinCase cases[] = {
      {"file-at-offset", Source::kFileAtOffset, false, 0, "456789", "", ""},
      {"file-not-openable", Source::kFileNotOpenable, true, 0, "456789", "",
       ""},
      {"pipe", Source::kPipe, false, 0, "piped", "", ""},
      {"pipe-to-nobody", Source::kPipe, true, 0, "piped", "", ""},
      {"named-fifo", Source::kNamedFifo, false, 0, "queued", "", ""},
      {"private-fifo-to-nobody", Source::kPrivateFifo, true, 0, "queued", "",
       ""},
      {"pty-slave", Source::kPtySlave, false, 0, "typed\n", "", ""},
      {"pty-master", Source::kPtyMaster, false, 1, "",
       "eagerdrain: -: a pseudo-terminal master cannot be read without "
       "waiting\n",
       "shown\r\n"},
      {"dev-null", Source::kDevNull, false, 0, "", "", ""},
      {"stream-socket", Source::kStreamSocket, false, 0, "sent", "", ""},
      {"datagram-socket", Source::kDatagramSocket, false, 1, "",
       "eagerdrain: -: No such device or address\n", "sent"},
      {"write-only", Source::kWriteOnly, false, 1, "", bad, ""},
      {"write-only-device", Source::kWriteOnlyDevice, false, 1, "", bad, ""},
      {"path-only", Source::kPathOnly, false, 1, "", bad, ""},
      {"block-device-at-offset", Source::kBlockDevice, false, 0,
       "456789" + std::string(512 - 10, '\0'), "", ""},
      {"closed", Source::kClosed, false, 1, "", bad, ""},
  };
  TempDir bin;
  std::string program = StageExecutable(bin, EagerdrainPath());
  for (const StdinCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions o = DrainArgs({"-"});
    o.program = program;
    o.argv[0] = program;
    o.unprivileged = c.unprivileged;
    Fd in;
    Fd held;
    std::optional<NamedPipe> fifo;
    std::optional<Terminal> tty;
    std::optional<LoopDevice> loop;
    switch (c.source) {
      case Source::kFileAtOffset:
      case Source::kFileNotOpenable:
        WriteFile(dir / "file", "0123456789",
                  c.source == Source::kFileNotOpenable ? 0600 : 0644);
        in = Fd(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(lseek(in.get(), 4, SEEK_SET), 4);
        break;
      case Source::kPipe:
      case Source::kStreamSocket:
      case Source::kDatagramSocket: {
        Ends ends = c.source == Source::kPipe ? PipeEnds()
                    : c.source == Source::kStreamSocket
                        ? UnixSockets(SOCK_STREAM)
                        : UnixSockets(SOCK_DGRAM);
        in = std::move(ends.tool);
        held = std::move(ends.peer);
        std::string data = c.source == Source::kPipe ? "piped" : "sent";
        ASSERT_EQ(write(held.get(), data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
        break;
      }
      case Source::kNamedFifo:
      case Source::kPrivateFifo:
        fifo.emplace(dir / "fifo");
        if (c.source == Source::kPrivateFifo) {
          ASSERT_EQ(chmod(fifo->path().c_str(), 0600), 0);
        }
        fifo->OpenWriter();
        fifo->Write("queued");
        in = Fd(open(fifo->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        break;
      case Source::kPtySlave:
        tty.emplace();
        tty->Type("typed\n");
        ASSERT_TRUE(tty->WaitReadable(kTimeLimitMs));
        in = Fd(open(tty->slave_path().c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        break;
      case Source::kPtyMaster: {
        tty.emplace();
        Fd slave(
            open(tty->slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        ASSERT_EQ(write(slave.get(), "shown\n", 6), 6);
        pollfd p = {tty->master(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kTimeLimitMs), 1);
        in = Fd(dup(tty->master()));
        break;
      }
      case Source::kDevNull:
        in = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        break;
      case Source::kWriteOnly:
        WriteFile(dir / "file", "0123456789");
        in = Fd(open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC));
        break;
      case Source::kWriteOnlyDevice:
        in = Fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        break;
      case Source::kPathOnly:
        in = Fd(open("/dev/null", O_PATH | O_CLOEXEC));
        break;
      case Source::kBlockDevice: {
        // One block of 512 bytes, which the device reads whole.
        WriteFile(dir / "image", "0123456789" + std::string(512 - 10, '\0'));
        loop.emplace(dir / "image", 512);
        if (!loop->Made()) {
          std::printf("no loop device here, so no %s: %s\n", c.name,
                      std::strerror(errno));
          continue;
        }
        in = Fd(open(loop->path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(lseek(in.get(), 4, SEEK_SET), 4);
        break;
      }
      case Source::kClosed:
        o.close_stdin = true;
        break;
    }
    ASSERT_TRUE(c.source == Source::kClosed || in.get() != -1)
        << std::strerror(errno);
    o.stdin_fd = in.get();
    int flags = in.get() == -1 ? -1 : fcntl(in.get(), F_GETFL);
    ExpectExit(Spawn(o), c.out, c.status, c.err);
    if (in.get() == -1)
      continue;
    EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
    if (c.source == Source::kFileAtOffset ||
        c.source == Source::kFileNotOpenable) {
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 10);
    } else if (c.source == Source::kBlockDevice) {
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 512);
    } else if (c.source == Source::kWriteOnly) {
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 0);
      EXPECT_EQ(ReadFile(dir / "file"), "0123456789");
    } else if (c.source == Source::kNamedFifo ||
               c.source == Source::kPrivateFifo) {
      EXPECT_EQ(fifo->ReadAvailable(), c.left);
    } else if (c.source != Source::kPathOnly &&
               c.source != Source::kWriteOnlyDevice) {
      EXPECT_EQ(ReadReady(in.get()), c.left);
    }
  }
}

struct NameCase {
  const char* name;
  std::string given;  // a name that does not exist
  std::string shown;  // as the message shows it
};

// A name is shown with its control characters, backslashes and bytes that
// are no UTF-8 escaped as C writes them, so that each message is one line
// that reaches a terminal as text alone; plain names, UTF-8 among them,
// stay as they are.
TEST(Eagerdrain, NamesShownEscaped) {
  const NameCase cases[] = {
      {"plain", "plain-name.txt", "plain-name.txt"},
      {"utf-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"escape-sequence", "\033[31mred\nline", "\\033[31mred\\nline"},
      {"named-controls", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"other-controls", std::string("\x01\x1f\x7f", 3), "\\001\\037\\177"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"c1-control",
       "\xc2\x9b"
       "2J",
       "\\302\\2332J"},
      {"last-before-c1-ends", "\xc2\xa0", "\xc2\xa0"},
      {"stray-continuation", "\x80x", "\\200x"},
      {"overlong-two", "\xc0\xaf", "\\300\\257"},
      {"overlong-three", "\xe0\x80\xaf", "\\340\\200\\257"},
      {"overlong-four", "\xf0\x80\x80\xaf", "\\360\\200\\200\\257"},
      {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
      {"past-10ffff", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"last-10ffff", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"bad-third-byte", "\xe2\x82x", "\\342\\202x"},
      {"cut-short", "\xe2\x82", "\\342\\202"},
      {"past-f4", "\xf5\x80\x80\x80", "\\365\\200\\200\\200"},
  };
  TempDir dir;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = DrainArgs({c.given});
    o.cwd = dir.path();
    o.env = {"LC_ALL=C.UTF-8"};
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: " + c.shown + ": No such file or directory\n");
  }
  // An unknown option is shown so too.
  ExpectExit(Spawn(DrainArgs({"-\033x"})), "", kDrainUsageError,
             "eagerdrain: unknown option: -\\033x\n" + kDrainUsage);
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

struct StdinIntoItselfCase {
  const char* name;
  off_t read_from;   // standard input's offset in the file
  off_t write_from;  // standard output's
  bool refused;
  std::string after;  // what the file then holds
};

// Standard input read where it is may be standard output's file too: a
// copy that writes no later in the file than it reads only moves the rest
// of the file forward, as cat does; one that writes past where it reads
// would read its own output, and is refused.
TEST(Eagerdrain, StdinThatIsItsOwnOutput) {
  const StdinIntoItselfCase cases[] = {
      {"written-behind-the-read", 5, 3, false, "0125678989"},
      {"written-where-read", 5, 5, false, "0123456789"},
      {"written-past-the-read", 2, 5, true, "0123456789"},
  };
  for (const StdinIntoItselfCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(in.get(), c.read_from, SEEK_SET), c.read_from);
    ASSERT_EQ(lseek(out.get(), c.write_from, SEEK_SET), c.write_from);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = in.get();
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.refused ? kDrainFailure : 0,
               c.refused ? "eagerdrain: -: input file is output file\n" : "");
    EXPECT_EQ(ReadFile(dir / "f"), c.after);
  }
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

// What an inotify watch on a file saw: the events' masks, ORed.
uint32_t SeenEvents(int watch_fd) {
  alignas(inotify_event) char buf[4096];
  uint32_t seen = 0;
  for (ssize_t n; (n = read(watch_fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      seen |= e->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return seen;
}

// A file on - is read through the caller's description: a watcher of the
// file sees it read, and no open or close of eagerdrain's; a FILE named
// by its path is opened, as any reader's is.
TEST(Eagerdrain, StdinFileReadWithoutAnOpen) {
  for (bool dash : {true, false}) {
    SCOPED_TRACE(dash ? "-" : "by its name");
    TempDir dir;
    WriteFile(dir / "file", "watched");
    Fd in(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_NE(watch.get(), -1) << std::strerror(errno);
    ASSERT_NE(inotify_add_watch(watch.get(), (dir / "file").c_str(),
                                IN_OPEN | IN_ACCESS | IN_CLOSE),
              -1);
    RunOptions o = DrainArgs({dash ? "-" : dir / "file"});
    o.stdin_fd = in.get();
    ExpectExit(Spawn(o), "watched", 0);
    uint32_t seen = SeenEvents(watch.get());
    EXPECT_NE(seen & IN_ACCESS, 0U);
    EXPECT_EQ((seen & (IN_OPEN | IN_CLOSE)) != 0, !dash) << std::hex << seen;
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

struct NoWaitCase {
  const char* error;  // what preadv2 fails with
  bool opened_anew;   // the pipe is then opened anew, and copied whole
};

// A pipe on standard input is read where it is with RWF_NOWAIT. A kernel
// that cannot read it so, as with a named FIFO, or knows no RWF_NOWAIT or
// no preadv2, has it opened anew through /dev/stdin and copied all the
// same; any other failure is reported.
TEST_F(SystemCalls, PipeReadAnewWhereNoWaitIsRefused) {
  const NoWaitCase cases[] = {
      {"EOPNOTSUPP", true},
      {"EINVAL", true},
      {"ENOSYS", true},
      {"EBADF", false},
  };
  for (const NoWaitCase& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    Ends ends = PipeEnds();
    ASSERT_EQ(write(ends.peer.get(), "piped", 5), 5);
    RunOptions o = Traced(dir / "trace", "fcntl,preadv2,open,openat", {"-"},
                          EagerdrainPath());
    o.stdin_fd = ends.tool.get();
    InjectError(o, {"preadv2", 1}, c.error);
    RunResult r = Spawn(o);
    std::string trace = ReadFile(dir / "trace");
    ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"/dev/stdin\"") != std::string::npos, c.opened_anew)
        << trace;
    if (c.opened_anew) {
      ExpectExit(r, "piped", 0);
    } else {
      ExpectExit(r, "", kDrainFailure, "eagerdrain: -: Bad file descriptor\n");
      EXPECT_EQ(ReadReady(ends.tool.get()), "piped");
    }
  }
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

struct OneDescriptionCase {
  const char* name;
  off_t offset;  // where the one description stands in the file
  int status;
  std::string err;
};

// Standard input and output one description of a file, as in
// eagerdrain - 1<>f <&1: every block written would land where the next
// read starts. Refused wherever something is left to read, as cat
// refuses it, the file is left as it was.
TEST(Eagerdrain, StdinAndStdoutOneDescription) {
  const std::string refused = "eagerdrain: -: input file is output file\n";
  const OneDescriptionCase cases[] = {
      {"at-the-start", 0, kDrainFailure, refused},
      {"mid-file", 5000, kDrainFailure, refused},
      {"at-the-end", 10000, 0, ""},
  };
  std::string data = PatternBytes(10000, 8);
  for (const OneDescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", data);
    Fd both(open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(lseek(both.get(), c.offset, SEEK_SET), c.offset);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = both.get();
    o.stdout_fd = both.get();
    ExpectExit(Spawn(o), "", c.status, c.err);
    EXPECT_TRUE(SameBytes(data, ReadFile(dir / "f")));
    EXPECT_EQ(lseek(both.get(), 0, SEEK_CUR), c.offset);
  }
}

// Where the kernel will not tell whether two descriptors share one
// description, they are taken for one: two descriptions of a file, read
// and written from its start, which are copied where kcmp answers, are
// refused, and the file is left as it was. A FILE that eagerdrain opened
// itself is no description of the caller's, and is not asked about.
TEST_F(SystemCalls, DescriptionsTakenForOneWhereUntold) {
  {
    SCOPED_TRACE("by its name");
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    RunOptions o = Traced(dir / "trace", "kcmp", {dir / "f"}, EagerdrainPath());
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    EXPECT_EQ(ReadFile(dir / "trace").find("kcmp("), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "f"), "0123456789");
  }
  for (const char* error : {"", "EPERM", "ENOSYS"}) {
    SCOPED_TRACE(*error == '\0' ? "told" : error);
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    RunOptions o = Traced(dir / "trace", "kcmp", {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    o.stdout_fd = out.get();
    if (*error != '\0')
      InjectError(o, {"kcmp", 1}, error);
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("kcmp("), std::string::npos);
    if (*error == '\0')
      ExpectExit(r, "", 0);
    else
      ExpectExit(r, "", kDrainFailure,
                 "eagerdrain: -: input file is output file\n");
    EXPECT_EQ(ReadFile(dir / "f"), "0123456789");
  }
}

struct DirectStdinCase {
  const char* name;
  off_t offset;  // the caller's offset on the O_DIRECT description
  int status;
  std::string err;
  off_t after;  // the caller's offset then
};

// A file on standard input whose description carries O_DIRECT is read
// into aligned memory wherever the stream stands, after another FILE's
// few bytes too, with its flags left as they are. An offset that is no
// whole number of blocks is refused by the kernel, as cat's read is.
TEST(Eagerdrain, DirectStdinAfterAFile) {
  const size_t kDirectSize = 16 * kChunk;
  const DirectStdinCase cases[] = {
      {"from-the-start", 0, 0, "", static_cast<off_t>(kDirectSize)},
      {"off-a-block", 100, kDrainFailure, "eagerdrain: -: Invalid argument\n",
       100},
  };
  for (const DirectStdinCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "a", "hello\n");
    std::string direct = PatternBytes(kDirectSize, 9);
    WriteFile(dir / "d", direct);
    Fd in(open((dir / "d").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (in.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    ASSERT_EQ(lseek(in.get(), c.offset, SEEK_SET), c.offset);
    int flags = fcntl(in.get(), F_GETFL);
    RunOptions o = DrainArgs({"a", "-"});
    o.cwd = dir.path();
    o.stdin_fd = in.get();
    ExpectExit(Spawn(o), c.status == 0 ? "hello\n" + direct : "hello\n",
               c.status, c.err);
    EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), c.after);
  }
}

// A regular file whose reads may wait, as a FUSE server's, a trace pipe's
// or /proc/kmsg's, is opened anew, non-blocking, and read from the
// caller's offset, which then moves past what was read; the caller's
// description, left blocking, is never read. One the caller made
// non-blocking is read where it is.
TEST(Eagerdrain, StdinFileThatMayWait) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
  HeldWriteFs fs(dir / "mnt");
  if (!fs.Made())
    GTEST_SKIP() << "no FUSE file system can be mounted here: "
                 << std::strerror(errno);
  for (int nonblock : {0, O_NONBLOCK}) {
    SCOPED_TRACE(nonblock == 0 ? "left blocking" : "non-blocking");
    Fd in(open(fs.waiting_file().c_str(), O_RDONLY | nonblock | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    ASSERT_EQ(lseek(in.get(), 4, SEEK_SET), 4);
    int flags = fcntl(in.get(), F_GETFL);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = in.get();
    ExpectExit(Spawn(o), "456789", 0);
    EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 10);
  }
}

// A trace pipe, which waits for events, never holds the drain: opened
// anew while the caller holds it, it is busy, and said to be; made
// non-blocking by the caller, it is read where it is.
TEST(Eagerdrain, StdinTracePipe) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "tracing").c_str(), 0755), 0);
  std::optional<Mount> tracefs;
  try {
    tracefs.emplace("nodev", dir / "tracing", "tracefs", 0);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no tracefs can be mounted here: " << e.what();
  }
  std::string pipe = dir / "tracing/trace_pipe";
  for (int nonblock : {0, O_NONBLOCK}) {
    SCOPED_TRACE(nonblock == 0 ? "left blocking" : "non-blocking");
    Fd in(open(pipe.c_str(), O_RDONLY | nonblock | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = in.get();
    RunResult r = Spawn(o);
    ASSERT_FALSE(r.timed_out);
    // A kernel that lets two readers share a trace pipe gives the second
    // what is ready, here nothing.
    if (nonblock != 0 || r.exit_status == 0)
      ExpectExit(r, "", 0);
    else
      ExpectExitSaying(r, "", kDrainFailure, "eagerdrain: -: ", EBUSY);
  }
}

// A regular file on procfs may wait, as /proc/kmsg does: - is opened anew
// for it, where one on a disk is read where it is, with no open at all.
TEST_F(SystemCalls, StdinOpenedAnewOnlyWhereReadsMayWait) {
  TempDir dir;
  WriteFile(dir / "file", "on a disk");
  for (const std::string& path : {dir / "file", std::string("/proc/version")}) {
    SCOPED_TRACE(path);
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    RunOptions o =
        Traced(dir / "trace", "open,openat", {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    RunResult r = Spawn(o);
    ExpectExit(r, ReadFile(path), 0);
    EXPECT_EQ(
        ReadFile(dir / "trace").find("\"/dev/stdin\"") != std::string::npos,
        path.starts_with("/proc/"))
        << ReadFile(dir / "trace");
  }
}

struct StepFailedCase {
  const char* name;
  Step step;    // the call failed, with EIO
  bool copied;  // whether the data arrived all the same
};

// Each step of a file opened anew for standard input, failed: the reason
// is said, with status 1, and the caller's offset stays where it was.
// Where it cannot be moved past what was read, the data has arrived, and
// the status says that the caller's file is not where it should be.
TEST_F(SystemCalls, StdinOpenedAnewStepsFail) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  const StepFailedCase cases[] = {
      {"callers-offset-asked", {"lseek", 1}, false},
      {"opened", {"openat", 1}, false},
      {"own-offset-set", {"lseek", 2}, false},
      {"own-offset-asked", {"lseek", 3}, true},
      {"callers-offset-moved", {"lseek", 4}, true},
  };
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
  HeldWriteFs fs(dir / "mnt");
  if (!fs.Made())
    GTEST_SKIP() << "no FUSE file system can be mounted here: "
                 << std::strerror(errno);
  for (const StepFailedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fd in(open(fs.waiting_file().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    ASSERT_EQ(lseek(in.get(), 4, SEEK_SET), 4);
    RunOptions o = Traced(dir / "trace", "fcntl,lseek,open,openat", {"-"},
                          EagerdrainPath());
    o.stdin_fd = in.get();
    Step step = c.step;
    if (step.call == "openat") {
      // musl opens with open, glibc with openat: the one that names it.
      Spawn(o);
      step =
          FindStep(ReadFile(dir / "trace"),
                   {"open(\"/dev/stdin\"", "openat(AT_FDCWD, \"/dev/stdin\""});
      ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
      ASSERT_EQ(lseek(in.get(), 4, SEEK_SET), 4);
    }
    InjectError(o, step, "EIO");
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos)
        << ReadFile(dir / "trace");
    ExpectExitSaying(r, c.copied ? "456789" : "", kDrainFailure,
                     "eagerdrain: -: ", EIO);
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 4);
  }
}

struct LocaleCase {
  const char* name;
  std::vector<std::string> env;  // LC_ALL, LC_CTYPE and LANG, each set
  bool utf8;                     // names shown as UTF-8
};

// Outside a UTF-8 locale every byte past ASCII in a name is escaped: in
// Latin-1, 0x9b is the start of a terminal's command. The locale is named
// by LC_ALL, else LC_CTYPE, else LANG, the first set and not empty.
TEST(Eagerdrain, NamesUnderEachLocale) {
  const LocaleCase cases[] = {
      {"c", {"LC_ALL=C", "LC_CTYPE=", "LANG="}, false},
      {"posix", {"LC_ALL=POSIX", "LC_CTYPE=", "LANG="}, false},
      {"latin-1", {"LC_ALL=", "LC_CTYPE=", "LANG=de_DE.ISO-8859-1"}, false},
      {"none", {"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
      {"c-utf-8", {"LC_ALL=C.UTF-8", "LC_CTYPE=", "LANG="}, true},
      {"lower-case", {"LC_ALL=", "LC_CTYPE=", "LANG=en_US.utf8"}, true},
      {"with-modifier",
       {"LC_ALL=", "LC_CTYPE=", "LANG=ca_ES.UTF-8@valencia"},
       true},
      {"utf-16", {"LC_ALL=C.UTF-16", "LC_CTYPE=", "LANG="}, false},
      {"utf-8-and-more", {"LC_ALL=C.UTF-88", "LC_CTYPE=", "LANG="}, false},
      {"no-codeset", {"LC_ALL=UTF-8", "LC_CTYPE=", "LANG="}, false},
      {"ctype-before-lang", {"LC_ALL=", "LC_CTYPE=C", "LANG=C.UTF-8"}, false},
      {"all-before-ctype", {"LC_ALL=C.UTF-8", "LC_CTYPE=C", "LANG="}, true},
  };
  const std::string name =
      "x\xc3\xa9\xc2\x9b"
      "2J";
  TempDir dir;
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = DrainArgs({name});
    o.cwd = dir.path();
    o.env = c.env;
    std::string shown =
        c.utf8 ? "x\xc3\xa9\\302\\2332J" : "x\\303\\251\\302\\2332J";
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: " + shown + ": No such file or directory\n");
  }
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
