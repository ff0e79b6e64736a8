// Standard input as eagerdrain's - on the files of the tests' own FUSE
// server (tests/fuse.h), each made as some server makes its files: opened
// FOPEN_NONSEEKABLE, read from a cursor of each open's own, made anew at
// each open, answering poll, written through, and waiting. Each is read
// through the caller's own description, where the caller left it, and
// gives what cat gives wherever cat would not wait; none is opened anew.
//
// The waiting file that implements no poll, "in", left blocking, gives
// its ready bytes now, then an end, status 0, within about 0.1 s: poll()
// finds a file without poll ready, and the read past its ready bytes
// waits in the server until the read's timer of 100 ms interrupts it.
// a2d9a3a opened /dev/stdin anew, non-blocking, moved that description
// to the caller's offset and read it: the same ready bytes, then the
// server's EAGAIN at once, the caller's offset moved after. But that open
// was a new one to the server: a file with a cursor of its own gave its
// start again, a file made at each open a newer one than the caller's, a
// file opened FOPEN_NONSEEKABLE, whose offset cannot be asked, its start
// again, and standard output's own description, read through the new
// one, was copied onto itself where it is refused now.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "fuse.h"
#include "process.h"

namespace eagerread_test {
namespace {

// The bytes the caller reads first, as `dd bs=16 count=1` reads them.
constexpr size_t kCallersRead = 16;
// The bound on each read of a file whose reads may wait.
constexpr auto kReadBound = std::chrono::milliseconds(100);

// One read of at most size bytes, as dd's count=1 makes it.
std::string ReadOnce(int fd, size_t size) {
  std::string got(size, '\0');
  ssize_t n = size == 0 ? 0 : read(fd, got.data(), size);
  EXPECT_GE(n, 0) << std::strerror(errno);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

// Where the description stands, or -1 with errno where it has no offset.
off_t OffsetOf(int fd) {
  return lseek(fd, 0, SEEK_CUR);
}

// A run of program on a file of the server as its standard input.
struct Drained {
  RunResult r;
  std::string want;  // what its open held past the caller's read
  off_t offset;      // the caller's offset after, or -1
  int offset_error;  // why there was none
};

// Opens name as the caller, reads `first` bytes through the description
// itself, then runs program with it as standard input: the server sees
// no other open of the file during the run, and the caller's flags stay.
Drained RunOnServed(HeldWriteFs& fs, const std::string& name, size_t first,
                    const std::string& program,
                    const std::vector<std::string>& args) {
  unsigned this_open = fs.Opens(name) + 1;
  Fd in(open(fs.Path(name).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(in.get(), -1) << std::strerror(errno);
  std::string holds = fs.Holds(name, this_open);
  EXPECT_EQ(ReadOnce(in.get(), first), holds.substr(0, first));
  int flags = fcntl(in.get(), F_GETFL);
  RunOptions o;
  o.program = program;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_fd = in.get();
  Drained d;
  d.r = Spawn(o);
  d.want = holds.substr(std::min(first, holds.size()));
  EXPECT_EQ(fs.Opens(name), this_open) << program << " opened it anew";
  EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
  d.offset = OffsetOf(in.get());
  d.offset_error = d.offset == -1 ? errno : 0;
  return d;
}

struct ServedFileCase {
  const char* name;  // a file of HeldWriteFs
  bool seekable;
  bool made_at_open;  // each open holds data of its own
};

struct CommandCase {
  const char* name;
  size_t first;  // bytes the caller reads through the description first
  std::vector<std::string> args;
};

// { dd bs=16 count=1 of=/dev/null; eagerdrain -; } < F copies F from its
// 17th byte on, never from its start again, and from the caller's own
// open, whatever the server makes of its offset; eagerdrain - - < F
// copies F once. Either leaves the caller's offset where cat leaves it,
// at the end, and gives what cat gives, byte for byte: its own open's
// data where each open makes its own. kPolled is fed, and its end given,
// first: cat would wait for more.
TEST(FuseStdin, CopiedFromTheCallersReadAsCatCopiesIt) {
  const ServedFileCase files[] = {
      {HeldWriteFs::kNonseekable, false, false},
      {HeldWriteFs::kOwnCursor, true, false},
      {HeldWriteFs::kMadeAtOpen, true, true},
      {HeldWriteFs::kPolled, true, false},
      {HeldWriteFs::kWritable, true, false},
  };
  const CommandCase commands[] = {
      {"after-the-callers-read", kCallersRead, {"-"}},
      {"dash-twice", 0, {"-", "-"}},
  };
  for (const ServedFileCase& f : files) {
    for (const CommandCase& c : commands) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      TempDir dir;
      std::optional<HeldWriteFs> fs;
      if (std::string why = MountServer(dir, fs); !why.empty())
        GTEST_SKIP() << why;
      fs->Feed(PatternBytes(5000, 4), true);
      Drained drain =
          RunOnServed(*fs, f.name, c.first, EagerdrainPath(), c.args);
      Drained cat = RunOnServed(*fs, f.name, c.first, "/bin/cat", c.args);
      ASSERT_GT(drain.want.size(), kChunk);
      ExpectExit(drain.r, drain.want, 0);
      ExpectExit(cat.r, cat.want, 0);
      if (!f.made_at_open) {
        EXPECT_TRUE(SameBytes(cat.r.out, drain.r.out));
      }
      off_t end = static_cast<off_t>(c.first + drain.want.size());
      EXPECT_EQ(drain.offset, f.seekable ? end : -1);
      EXPECT_EQ(drain.offset_error, f.seekable ? 0 : ESPIPE);
      EXPECT_EQ(drain.offset, cat.offset);
      EXPECT_EQ(fs->Interrupts(), 0U) << "a read waited";
    }
  }
}

struct OwnOutputCase {
  const char* name;
  off_t offset;  // where the one description stands
  int status;
  std::string err;
};

// eagerdrain - 1<>F <&1, F a FUSE file: standard input and output one
// description, every block written would land where the next read
// starts. Refused wherever something is left to read, F is left as it
// was, and so is the caller's offset.
TEST(FuseStdin, OneDescriptionForInputAndOutputRefused) {
  const OwnOutputCase cases[] = {
      {"at-the-start", 0, kDrainFailure,
       "eagerdrain: -: input file is output file\n"},
      {"mid-file", 100, kDrainFailure,
       "eagerdrain: -: input file is output file\n"},
      {"at-the-end", -1, 0, ""},
  };
  for (const OwnOutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<HeldWriteFs> fs;
    if (std::string why = MountServer(dir, fs); !why.empty())
      GTEST_SKIP() << why;
    const std::string before = fs->Holds(HeldWriteFs::kWritable);
    off_t offset =
        c.offset == -1 ? static_cast<off_t>(before.size()) : c.offset;
    Fd both(open(fs->Path(HeldWriteFs::kWritable).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_NE(both.get(), -1) << std::strerror(errno);
    ASSERT_EQ(lseek(both.get(), offset, SEEK_SET), offset);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = both.get();
    o.stdout_fd = both.get();
    ExpectExit(Spawn(o), "", c.status, c.err);
    EXPECT_TRUE(SameBytes(before, fs->Holds(HeldWriteFs::kWritable)));
    EXPECT_EQ(OffsetOf(both.get()), offset);
    EXPECT_EQ(fs->Opens(HeldWriteFs::kWritable), 1U);
  }
}

struct PolledCase {
  const char* name;
  std::string fed;  // what the server holds before the run
  bool ends;        // and whether it said that was all
};

// A file whose server answers poll is read only once poll() finds it
// ready, and the copy stops as soon as it is not: nothing ready gives
// nothing, status 0, without a read of it at all; what is ready is
// copied, and no read ever waits in the server, so that no timer ends
// one. A description the caller made non-blocking is read where it is,
// and the server refuses what would wait. The caller's offset is left
// past what was copied.
TEST(FuseStdin, PolledFileGivesWhatIsReadyAndNeverWaits) {
  const PolledCase cases[] = {
      {"nothing-ready", "", false},
      {"ready", "ready now\n", false},
      {"ready-and-ended", "ready now\n", true},
  };
  for (const PolledCase& c : cases) {
    for (int nonblock : {0, O_NONBLOCK}) {
      SCOPED_TRACE(std::string(c.name) +
                   (nonblock == 0 ? ", left blocking" : ", non-blocking"));
      TempDir dir;
      std::optional<HeldWriteFs> fs;
      if (std::string why = MountServer(dir, fs); !why.empty())
        GTEST_SKIP() << why;
      if (!c.fed.empty() || c.ends)
        fs->Feed(c.fed, c.ends);
      Fd in(open(fs->Path(HeldWriteFs::kPolled).c_str(),
                 O_RDONLY | nonblock | O_CLOEXEC));
      ASSERT_NE(in.get(), -1) << std::strerror(errno);
      int flags = fcntl(in.get(), F_GETFL);
      RunOptions o = DrainArgs({"-"});
      o.stdin_fd = in.get();
      ExpectExit(Spawn(o), c.fed, 0);
      EXPECT_EQ(fs->Interrupts(), 0U) << "a read waited";
      if (nonblock == 0) {
        EXPECT_GT(fs->Polls(HeldWriteFs::kPolled), 0U);
      }
      if (nonblock == 0 && c.fed.empty()) {
        EXPECT_EQ(fs->Reads(HeldWriteFs::kPolled), 0U);
      }
      EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
      EXPECT_EQ(OffsetOf(in.get()), static_cast<off_t>(c.fed.size()));
    }
  }
}

// A caller that waits in poll() for the file, then drains it, gets what
// woke it: the server, asked to notify the waiting poll, notifies it once
// it is fed, and the drain that follows copies that and stops.
TEST(FuseStdin, PolledFileDrainedOnceItsPollWakes) {
  TempDir dir;
  std::optional<HeldWriteFs> fs;
  if (std::string why = MountServer(dir, fs); !why.empty())
    GTEST_SKIP() << why;
  Fd in(open(fs->Path(HeldWriteFs::kPolled).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_NE(in.get(), -1) << std::strerror(errno);
  bool scheduled = false;
  // Fed in any case, so that the poll below ends.
  std::thread feeder([&] {
    scheduled = fs->WaitPollScheduled(kTimeLimitMs);
    fs->Feed("woken\n", false);
  });
  pollfd p = {in.get(), POLLIN, 0};
  int ready = poll(&p, 1, kTimeLimitMs);
  feeder.join();
  EXPECT_TRUE(scheduled) << "the kernel asked for no notification";
  ASSERT_EQ(ready, 1);
  EXPECT_NE(p.revents & POLLIN, 0);
  RunOptions o = DrainArgs({"-"});
  o.stdin_fd = in.get();
  ExpectExit(Spawn(o), "woken\n", 0);
  EXPECT_EQ(fs->Interrupts(), 0U);
  EXPECT_EQ(OffsetOf(in.get()), 6);
}

struct WaitingCase {
  const char* name;
  int nonblock;
  size_t first;  // bytes the caller reads first
  std::string out;
  bool ended_by_the_timer;
};

// "in", which implements no poll, holds ten bytes and waits for more.
// Left blocking, it gives what is ready, then its read past that waits
// until the read's timer interrupts it: status 0, the caller's offset
// past the ready bytes. Made non-blocking by the caller, it is read where
// it is, and the server refuses the read past them at once. cat would
// wait for more.
TEST(FuseStdin, WaitingFileWithoutPollEndsAfterItsReadyBytes) {
  const std::string ready = HeldWriteFs::kReadyData;
  const WaitingCase cases[] = {
      {"left-blocking", 0, 0, ready, true},
      {"left-blocking-after-the-callers-read", 0, kCallersRead, "", true},
      {"non-blocking", O_NONBLOCK, 0, ready, false},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<HeldWriteFs> fs;
    if (std::string why = MountServer(dir, fs); !why.empty())
      GTEST_SKIP() << why;
    Fd in(open(fs->Path(HeldWriteFs::kWaiting).c_str(),
               O_RDONLY | c.nonblock | O_CLOEXEC));
    ASSERT_NE(in.get(), -1) << std::strerror(errno);
    EXPECT_EQ(ReadOnce(in.get(), c.first), ready.substr(0, c.first));
    int flags = fcntl(in.get(), F_GETFL);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = in.get();
    auto start = std::chrono::steady_clock::now();
    ExpectExit(Spawn(o), c.out, 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs->Interrupts() > 0, c.ended_by_the_timer);
    // A read held in the server ends no sooner than its timer.
    if (c.ended_by_the_timer) {
      EXPECT_GE(took, kReadBound);
    }
    EXPECT_EQ(fs->Opens(HeldWriteFs::kWaiting), 1U);
    EXPECT_EQ(fcntl(in.get(), F_GETFL), flags);
    EXPECT_EQ(OffsetOf(in.get()), static_cast<off_t>(ready.size()));
  }
}

// The read's timer ends the wait with a real-time signal: a caller that
// left the real-time signals blocked, as a signal mask is inherited
// across exec, must not make the drain of "in" wait for more.
TEST(FuseStdin, WaitingFileEndsWhereTheCallerBlocksRealTimeSignals) {
  TempDir dir;
  std::optional<HeldWriteFs> fs;
  if (std::string why = MountServer(dir, fs); !why.empty())
    GTEST_SKIP() << why;
  Fd in(open(fs->Path(HeldWriteFs::kWaiting).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_NE(in.get(), -1) << std::strerror(errno);
  RunOptions o = DrainArgs({"-"});
  o.stdin_fd = in.get();
  o.before_exec = [] {
    sigset_t real_time;
    sigemptyset(&real_time);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
      sigaddset(&real_time, s);
    return sigprocmask(SIG_BLOCK, &real_time, nullptr) == 0;
  };
  ExpectExit(Spawn(o), HeldWriteFs::kReadyData, 0);
  EXPECT_EQ(OffsetOf(in.get()), 10);
}

}  // namespace
}  // namespace eagerread_test
