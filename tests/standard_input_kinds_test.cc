// How is each kind of standard input read as eagerdrain's -
// (src/standard_input.cc)? Where it is, from the caller's offset and with
// the caller's rights, wherever that cannot wait (`StdinKinds`: a table of
// sources and one runner), opened anew only where it must be, refused
// where it cannot be read without waiting or cutting it; a file through
// the caller's description, with no open of its own, one with O_DIRECT
// into aligned memory; a pipe read anew where RWF_NOWAIT is refused; and
// standard input looked at only where - is named.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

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

// A source as a case of StdinKinds hands it over: the descriptor that
// becomes standard input, and the ends the test holds.
struct Made {
  bool made = true;  // false where this machine cannot make it
  Fd in;
  Fd held;
  std::optional<NamedPipe> fifo;
  std::optional<Terminal> tty;
  std::optional<LoopDevice> loop;
};

void MakeSource(Source source, const TempDir& dir, Made& m) {
  switch (source) {
    case Source::kFileAtOffset:
    case Source::kFileNotOpenable:
      WriteFile(dir / "file", "0123456789",
                source == Source::kFileNotOpenable ? 0600 : 0644);
      m.in = Fd(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(lseek(m.in.get(), 4, SEEK_SET), 4);
      break;
    case Source::kPipe:
    case Source::kStreamSocket:
    case Source::kDatagramSocket: {
      Ends ends = source == Source::kPipe           ? PipeEnds()
                  : source == Source::kStreamSocket ? UnixSockets(SOCK_STREAM)
                                                    : UnixSockets(SOCK_DGRAM);
      m.in = std::move(ends.tool);
      m.held = std::move(ends.peer);
      std::string data = source == Source::kPipe ? "piped" : "sent";
      EXPECT_EQ(write(m.held.get(), data.data(), data.size()),
                static_cast<ssize_t>(data.size()));
      break;
    }
    case Source::kNamedFifo:
    case Source::kPrivateFifo:
      m.fifo.emplace(dir / "fifo");
      if (source == Source::kPrivateFifo) {
        EXPECT_EQ(chmod(m.fifo->path().c_str(), 0600), 0);
      }
      m.fifo->OpenWriter();
      m.fifo->Write("queued");
      m.in =
          Fd(open(m.fifo->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      break;
    case Source::kPtySlave:
      m.tty.emplace();
      m.tty->Type("typed\n");
      EXPECT_TRUE(m.tty->WaitReadable(kTimeLimitMs));
      m.in = Fd(open(m.tty->slave_path().c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      break;
    case Source::kPtyMaster: {
      m.tty.emplace();
      Fd slave(
          open(m.tty->slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      EXPECT_EQ(write(slave.get(), "shown\n", 6), 6);
      pollfd p = {m.tty->master(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, kTimeLimitMs), 1);
      m.in = Fd(dup(m.tty->master()));
      break;
    }
    case Source::kDevNull:
      m.in = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
      break;
    case Source::kWriteOnly:
      WriteFile(dir / "file", "0123456789");
      m.in = Fd(open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC));
      break;
    case Source::kWriteOnlyDevice:
      m.in = Fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
      break;
    case Source::kPathOnly:
      m.in = Fd(open("/dev/null", O_PATH | O_CLOEXEC));
      break;
    case Source::kBlockDevice:
      // One block of 512 bytes, which the device reads whole.
      WriteFile(dir / "image", "0123456789" + std::string(512 - 10, '\0'));
      m.loop.emplace(dir / "image", 512);
      if (!m.loop->Made()) {
        std::printf("no loop device here: %s\n", std::strerror(errno));
        m.made = false;
        return;
      }
      m.in = Fd(open(m.loop->path().c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(lseek(m.in.get(), 4, SEEK_SET), 4);
      break;
    case Source::kClosed:
      return;
  }
  EXPECT_NE(m.in.get(), -1) << std::strerror(errno);
}

// What the source holds and where it stands after the run: a file's
// offset past what was read, or its data untouched where nothing could
// be; what a FIFO, pipe, socket or terminal still holds.
void ExpectLeft(const StdinCase& c, const TempDir& dir, Made& m) {
  switch (c.source) {
    case Source::kFileAtOffset:
    case Source::kFileNotOpenable:
      EXPECT_EQ(lseek(m.in.get(), 0, SEEK_CUR), 10);
      break;
    case Source::kBlockDevice:
      EXPECT_EQ(lseek(m.in.get(), 0, SEEK_CUR), 512);
      break;
    case Source::kWriteOnly:
      EXPECT_EQ(lseek(m.in.get(), 0, SEEK_CUR), 0);
      EXPECT_EQ(ReadFile(dir / "file"), "0123456789");
      break;
    case Source::kNamedFifo:
    case Source::kPrivateFifo:
      EXPECT_EQ(m.fifo->ReadAvailable(), c.left);
      break;
    case Source::kPathOnly:
    case Source::kWriteOnlyDevice:
    case Source::kClosed:
      break;
    default:
      EXPECT_EQ(ReadReady(m.in.get()), c.left);
  }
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
    Made m;
    MakeSource(c.source, dir, m);
    if (!m.made)
      continue;
    RunOptions o = DrainArgs({"-"});
    o.program = program;
    o.argv[0] = program;
    o.unprivileged = c.unprivileged;
    o.close_stdin = c.source == Source::kClosed;
    o.stdin_fd = m.in.get();
    int flags = m.in.get() == -1 ? -1 : fcntl(m.in.get(), F_GETFL);
    ExpectExit(Spawn(o), c.out, c.status, c.err);
    // The caller's flags stay as they were.
    if (m.in.get() != -1) {
      EXPECT_EQ(fcntl(m.in.get(), F_GETFL), flags);
    }
    ExpectLeft(c, dir, m);
  }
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

struct NoWaitCase {
  const char* tee_error;  // what tee fails with
  const char* error;      // what preadv2 then fails with, or ""
  bool opened_anew;       // the pipe is then opened anew, and copied whole
};

// A pipe on standard input is copied with tee(), and taken only once
// written. A kernel that cannot tee it is read where it is with
// RWF_NOWAIT; one that cannot read it so either, as with a named FIFO,
// or knows no RWF_NOWAIT or no preadv2, has it opened anew through
// /dev/stdin and copied all the same; any other failure is reported.
TEST_F(SystemCalls, PipeReadAnewWhereNoWaitIsRefused) {
  const NoWaitCase cases[] = {
      {"EINVAL", "", false},          {"ENOSYS", "", false},
      {"EINVAL", "EOPNOTSUPP", true}, {"EINVAL", "EINVAL", true},
      {"ENOSYS", "ENOSYS", true},     {"EINVAL", "EBADF", false},
  };
  for (const NoWaitCase& c : cases) {
    SCOPED_TRACE(std::string(c.tee_error) + " then " + c.error);
    TempDir dir;
    Ends ends = PipeEnds();
    ASSERT_EQ(write(ends.peer.get(), "piped", 5), 5);
    RunOptions o = Traced(dir / "trace", "fcntl,tee,preadv2,open,openat", {"-"},
                          EagerdrainPath());
    o.stdin_fd = ends.tool.get();
    InjectError(o, {"tee", 1}, c.tee_error);
    if (*c.error != '\0')
      InjectError(o, {"preadv2", 1}, c.error);
    RunResult r = Spawn(o);
    std::string trace = ReadFile(dir / "trace");
    ASSERT_NE(trace.find("tee("), std::string::npos) << trace;
    ASSERT_NE(trace.find("preadv2("), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"/dev/stdin\"") != std::string::npos, c.opened_anew)
        << trace;
    if (std::string(c.error) != "EBADF") {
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

}  // namespace
}  // namespace eagerread_test
