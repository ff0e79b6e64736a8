// Standard input as eagerdrain's - (src/standard_input.cc): every kind
// read where it is wherever that cannot wait, opened anew where it may,
// with the caller's flags, offset and rights kept, and refused where
// reading it would feed the copy or wait.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Mounts the FUSE file system whose file "in" waits, at dir/mnt, in
// mounts of the test's own; returns why not where it cannot.
std::string MountWaitingFs(const TempDir& dir, std::optional<HeldWriteFs>& fs) {
  if (!PrivateMounts())
    return "mounts of its own need root";
  if (mkdir((dir / "mnt").c_str(), 0755) == -1)
    return std::string("no mount point: ") + std::strerror(errno);
  fs.emplace(dir / "mnt");
  if (!fs->Made())
    return std::string("no FUSE file system can be mounted here: ") +
           std::strerror(errno);
  return "";
}

// A regular file whose reads may wait, as a FUSE server's, a trace pipe's
// or /proc/kmsg's, is opened anew, non-blocking, and read from the
// caller's offset, which then moves past what was read; the caller's
// description, left blocking, is never read. One the caller made
// non-blocking is read where it is.
TEST(Eagerdrain, StdinFileThatMayWait) {
  TempDir dir;
  std::optional<HeldWriteFs> fs;
  if (std::string why = MountWaitingFs(dir, fs); !why.empty())
    GTEST_SKIP() << why;
  for (int nonblock : {0, O_NONBLOCK}) {
    SCOPED_TRACE(nonblock == 0 ? "left blocking" : "non-blocking");
    Fd in(open(fs->waiting_file().c_str(), O_RDONLY | nonblock | O_CLOEXEC));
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

// Mounts a file system of type at dir/name, in mounts of the test's own;
// returns why not where it cannot.
std::string MountAt(const TempDir& dir, const std::string& name,
                    const char* type, const char* data,
                    std::optional<Mount>& mounted) {
  if (!PrivateMounts())
    return "mounts of its own need root";
  if (mkdir((dir / name).c_str(), 0755) == -1)
    return std::string("no mount point: ") + std::strerror(errno);
  try {
    mounted.emplace("nodev", dir / name, type, 0, data);
  } catch (const std::exception& e) {
    return std::string("no ") + type + " can be mounted here: " + e.what();
  }
  return "";
}

// The first regular file below dir that can be read, or "".
std::string ReadableFileIn(const std::string& dir) {
  for (const char* name : {"percpu_stats", "devices_deferred", "sleep_time"}) {
    std::string path = dir + "/" + name;
    Fd probe(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.get() != -1)
      return path;
  }
  return "";
}

struct PolledCase {
  const char* name;
  std::string path;  // "" where it cannot be had here
  bool polled;       // poll() asked before the read, and no pread
};

// A regular file whose file system makes its data as it is asked, or
// passes its reads to one that may, as overlayfs does, is read where it
// lies, through the caller's description, once poll() finds it ready: a
// file of procfs, debugfs or overlayfs. One on a disk, which holds its
// data, is read at the caller's offset. Neither is ever opened anew.
TEST_F(SystemCalls, StdinPolledOnlyWhereReadsMayWait) {
  TempDir dir;
  WriteFile(dir / "file", "on a disk");
  std::optional<Mount> debugfs;
  std::string debug_file;
  if (MountAt(dir, "debug", "debugfs", nullptr, debugfs).empty())
    debug_file = ReadableFileIn(dir / "debug");
  std::optional<Mount> overlay;
  ASSERT_EQ(mkdir((dir / "lower").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "lower2").c_str(), 0755), 0);
  WriteFile(dir / "lower/file", "on an overlay");
  std::string overlay_data =
      "lowerdir=" + (dir / "lower") + ":" + (dir / "lower2");
  std::string overlay_file;
  if (MountAt(dir, "over", "overlay", overlay_data.c_str(), overlay).empty())
    overlay_file = dir / "over/file";
  const PolledCase cases[] = {
      {"disk", dir / "file", false},
      {"procfs", "/proc/version", true},
      {"debugfs", debug_file, true},
      {"overlayfs", overlay_file, true},
  };
  for (const PolledCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = c.path;
    if (path.empty()) {
      std::printf("%s: cannot be mounted here, or has no file to read\n",
                  c.name);
      continue;
    }
    std::string want = ReadFile(path);
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "fcntl,open,openat,poll,read,pread64",
                          {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    RunResult r = Spawn(o);
    // debugfs' statistics change from one read to the next.
    if (std::string(c.name) == "debugfs")
      EXPECT_EQ(r.exit_status, 0) << r.err;
    else
      ExpectExit(r, want, 0);
    std::string trace = ReadFile(dir / "trace");
    EXPECT_EQ(trace.find("\"/dev/stdin\""), std::string::npos) << trace;
    EXPECT_EQ(FindStep(trace, {"poll([{fd=0"}).occurrence > 0, c.polled)
        << trace;
    EXPECT_EQ(FindStep(trace, {"pread64(0"}).occurrence > 0, !c.polled)
        << trace;
  }
}

struct PolledStepCase {
  const char* name;
  std::vector<std::string> starts;  // the line of the call that fails
  const char* error;
  bool copied;  // else the reason is said, with status 1
};

// Each step of a read that poll() answers for, failed: a poll that fails
// is said, with status 1, and the caller's offset stays where it was; a
// timer that cannot be had leaves the read to be made as cat makes it,
// here of a file that waits for nothing, copied whole.
TEST_F(SystemCalls, StdinPolledStepsFail) {
  const PolledStepCase cases[] = {
      {"polled", {"poll("}, "EINVAL", false},
      {"timer-signal", {"rt_sigaction(SIGRT"}, "EINVAL", true},
      {"timer-signal-let-go", {"rt_sigprocmask(SIG_UNBLOCK"}, "EINVAL", true},
      {"timer-made", {"timer_create("}, "EAGAIN", true},
      {"timer-set", {"timer_settime("}, "EINVAL", true},
  };
  const std::string want = ReadFile("/proc/version");
  for (const PolledStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fd in(open("/proc/version", O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1);
    RunOptions o = Traced(dir / "trace", "all", {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    ExpectExit(Spawn(o), want, 0);
    // The last such call before the timer is made: the C library may make
    // one of its own earlier.
    Step step;
    for (const ToolCall& call : ToolCalls(ReadFile(dir / "trace"))) {
      if (call.line.starts_with("timer_create("))
        break;
      if (call.line.starts_with(c.starts[0]))
        step = call.step;
    }
    if (step.occurrence == 0)
      step = FindStep(ReadFile(dir / "trace"), c.starts);
    ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
    ASSERT_EQ(lseek(in.get(), 0, SEEK_SET), 0);
    o = Traced(dir / "trace", step.call, {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    InjectError(o, step, c.error);
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos)
        << ReadFile(dir / "trace");
    if (c.copied) {
      ExpectExit(r, want, 0);
    } else {
      ExpectExitSaying(r, "", kDrainFailure, "eagerdrain: -: ", EINVAL);
      EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 0);
    }
  }
}

// A file of /proc is made when it is first read: after the caller read
// part of it, the rest comes from the caller's own snapshot, never from a
// newer one. The test's status is read in part, then the test opens
// enough descriptors to change its FDSize, and the copy goes on with what
// the caller's snapshot said.
TEST(Eagerdrain, StdinProcFileKeepsTheCallersSnapshot) {
  constexpr size_t kFirstPart = 120;
  constexpr int kMoreDescriptors = 300;
  Fd in(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_NE(in.get(), -1);
  char first[kFirstPart];
  ASSERT_EQ(read(in.get(), first, sizeof first),
            static_cast<ssize_t>(sizeof first));
  std::string before = ReadFile("/proc/self/status");
  std::vector<Fd> more;
  for (int i = 0; i < kMoreDescriptors; ++i)
    more.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::string after = ReadFile("/proc/self/status");
  auto fd_size = [](const std::string& status) {
    size_t at = status.find("FDSize:");
    return at == std::string::npos
               ? std::string()
               : status.substr(at, status.find('\n', at) - at);
  };
  ASSERT_NE(fd_size(before), fd_size(after)) << "FDSize did not change";
  RunOptions o = DrainArgs({"-"});
  o.stdin_fd = in.get();
  RunResult r = Spawn(o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fd_size(std::string(first, sizeof first) + r.out), fd_size(before));
}

struct ProcCase {
  const char* name;
  bool unprivileged;  // run as nobody, the file opened as root
  bool no_proc;       // with /proc unmounted in a mount namespace
  int max_files;
};

// A file of /proc handed over is copied where a reopen would be refused:
// one that only its opener may open, read by a command run as nobody; one
// whose /proc is gone from the command's mounts; and one under a limit of
// three descriptors. cat copies each.
TEST(Eagerdrain, StdinProcFileCopiedWhereAReopenWouldFail) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a privilege drop and mounts of its own need root";
  const ProcCase cases[] = {
      {"privilege-dropped", true, false, 0},
      {"no-proc", false, true, 0},
      {"three-descriptors", false, false, 3},
  };
  const std::string want = ReadFile("/proc/self/environ");
  for (const ProcCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fd in(open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1);
    RunOptions o = DrainArgs({"-"});
    o.program = StageExecutable(dir, EagerdrainPath());
    o.stdin_fd = in.get();
    o.unprivileged = c.unprivileged;
    o.max_files = c.max_files;
    if (c.no_proc) {
      o.before_exec = [] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                   0 &&
               umount2("/proc", MNT_DETACH) == 0;
      };
    }
    ExpectExit(Spawn(o), want, 0);
  }
}

// A seqpacket socket's message is read whole or not at all: a read of
// 4096 bytes would cut one longer and lose the rest. - on one is refused,
// and its message stays whole for a reader that can take it.
TEST(Eagerdrain, StdinSeqpacketSocketNotCut) {
  constexpr size_t kMessage = 5000;
  Ends ends = UnixSockets(SOCK_SEQPACKET);
  std::string message = PatternBytes(kMessage, 3);
  ASSERT_EQ(send(ends.peer.get(), message.data(), message.size(), 0),
            static_cast<ssize_t>(message.size()));
  RunOptions o = DrainArgs({"-"});
  o.stdin_fd = ends.tool.get();
  RunResult r = Spawn(o);
  EXPECT_EQ(r.exit_status, kDrainFailure);
  EXPECT_TRUE(r.err.starts_with("eagerdrain: -: ")) << r.err;
  std::string got(2 * kMessage, '\0');
  ssize_t n = recv(ends.tool.get(), got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_GE(n, 0) << std::strerror(errno);
  got.resize(static_cast<size_t>(n));
  EXPECT_TRUE(SameBytes(message, got));
}

// A terminal on standard input, left blocking, is opened anew,
// non-blocking, and never read where it is, which would wait for a line:
// typed without one, nothing is ready. /dev/tty, the caller's
// controlling terminal, is such a terminal, not a pseudo-terminal master,
// and its line is copied.
TEST(Eagerdrain, StdinTerminalNeverWaits) {
  struct Row {
    const char* name;
    const char* typed;
    bool through_dev_tty;
    const char* out;
  };
  const Row rows[] = {
      {"part-of-a-line", "abc", false, ""},
      {"dev-tty", "a line\n", true, "a line\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal tty;
    tty.Type(row.typed);
    // Echoed once the terminal has it: a part of a line is never ready
    // to be read, and cannot be waited for so.
    ASSERT_FALSE(tty.ReadScreen(1, kTimeLimitMs).empty());
    Fd in(open(tty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1);
    RunOptions o = DrainArgs({"-"});
    if (row.through_dev_tty) {
      o.controlling_terminal = tty.slave_path();
      o.before_exec = [] {
        int dev_tty = open("/dev/tty", O_RDONLY);
        return dev_tty != -1 && dup2(dev_tty, STDIN_FILENO) != -1;
      };
    } else {
      o.stdin_fd = in.get();
    }
    RunResult r = Spawn(o);
    ASSERT_FALSE(r.timed_out) << "the read waited for a line";
    ExpectExit(r, row.out, 0);
  }
}

// A block device is one input however it is reached: standard input and
// output one description of it, or two nodes of the one device, written
// past where it is read. Either would copy the device onto itself, and
// is refused; the device is left as it was.
TEST(Eagerdrain, BlockDeviceThatIsItsOwnOutput) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a loop device needs root";
  TempDir dir;
  const std::string data = PatternBytes(64 * 1024, 5);
  WriteFile(dir / "image", data);
  LoopDevice loop(dir / "image", 512);
  if (!loop.Made())
    GTEST_SKIP() << "no loop device can be made here: " << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  ASSERT_EQ(mknod((dir / "node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  for (bool one_description : {true, false}) {
    SCOPED_TRACE(one_description ? "one description" : "two nodes");
    Fd out(open(loop.path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_NE(out.get(), -1) << std::strerror(errno);
    Fd other(open((dir / "node").c_str(), O_RDONLY | O_CLOEXEC));
    if (!one_description) {
      ASSERT_EQ(lseek(out.get(), kChunk, SEEK_SET), static_cast<off_t>(kChunk));
    }
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = one_description ? out.get() : other.get();
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: -: input file is output file\n");
    EXPECT_TRUE(SameBytes(data, ReadFile(loop.path())));
  }
}

struct OrderCase {
  const char* name;
  const char* out;  // "pipe", "file" or "tty"
  bool message_first;
};

// Whether the first write to standard error comes before the first to
// standard output, in a trace of writes.
bool MessageFirst(const std::string& trace) {
  size_t err = trace.find("write(2, ");
  size_t out = trace.find("write(1, ");
  return err < out;
}

// A message follows the data copied before it on every screen: standard
// output a pipe, or a terminal reached through /dev/tty, where standard
// error is the terminal's own node, is written out before each message.
// A regular file that standard error does not reach keeps the stream
// for one write at the end, the message first. strace shows the order.
TEST_F(SystemCalls, MessageAfterTheDataOnEveryScreen) {
  const OrderCase cases[] = {
      {"pipe", "pipe", false},
      {"dev-tty", "tty", false},
      {"file", "file", true},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "a", "first\n");
    WriteFile(dir / "b", "second\n");
    Terminal tty;
    Ends pipe = PipeEnds();
    Fd file(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o =
        Traced(dir / "trace", "write", {"a", "missing", "b"}, EagerdrainPath());
    o.cwd = dir.path();
    std::string out = c.out;
    if (out == "pipe") {
      o.stdout_fd = pipe.peer.get();
    } else if (out == "file") {
      o.stdout_fd = file.get();
    } else {
      // stdout /dev/tty, stderr the terminal's node: two inodes, one
      // screen.
      std::string slave = tty.slave_path();
      o.controlling_terminal = slave;
      o.before_exec = [slave] {
        int screen = open("/dev/tty", O_WRONLY);
        int node = open(slave.c_str(), O_WRONLY | O_NOCTTY);
        return screen != -1 && node != -1 &&
               dup2(screen, STDOUT_FILENO) != -1 &&
               dup2(node, STDERR_FILENO) != -1;
      };
    }
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, kDrainFailure);
    std::string trace = ReadFile(dir / "trace");
    EXPECT_EQ(MessageFirst(trace), c.message_first) << trace;
  }
}

}  // namespace
}  // namespace eagerread_test
