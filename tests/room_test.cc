// Room held on a regular-file output before each read (src/room.cc): what
// a full file system or a file-size limit refuses is never read, and
// stays in the FIFO for the next run; what fits is copied, into the last
// block's slack too; and a file system that holds no room is copied into
// as before.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "small_fs.h"
#include "trace.h"

namespace eagerread_test {
namespace {

constexpr size_t kRecord = 1000;
constexpr size_t kBlock = 4096;
// What a full file system is left with: room for a few records, not for
// the rest.
constexpr size_t kFreeRoom = size_t{12} * 1024;
// ulimit -f 16: 16 blocks of 512 bytes.
constexpr rlim_t kLimit = rlim_t{16} * 512;

// Records first to last, of 1000 bytes each, numbered, and each ending
// in a newline.
std::string Records(int first, int last) {
  std::string all;
  for (int i = first; i <= last; ++i) {
    std::string record =
        std::string("record-") + (i < 10 ? "0" : "") + std::to_string(i) + "-";
    record.resize(kRecord - 1, 'x');
    all += record + "\n";
  }
  return all;
}

constexpr Fs kEveryFs[] = {Fs::kTmpfs, Fs::kExt4, Fs::kXfs, Fs::kBtrfs};

// What a full file system is left with, for a few records but not the
// rest: XFS and btrfs keep blocks back for their own records of a write,
// and refuse it with more than that free.
size_t FreeRoom(Fs fs) {
  constexpr size_t kKeptBack = size_t{256} * 1024;
  return fs == Fs::kXfs || fs == Fs::kBtrfs ? kKeptBack : kFreeRoom;
}
// Records that fit no file system here once it is full: a FIFO, a
// socket's buffer, holds them all.
constexpr int kManyRecords = 1000;
constexpr int kInputCapacity = 1 << 20;

// Has strace, run as Traced() gave it, refuse every tee() as a kernel
// without it would: a FIFO is then read as a terminal is, and held room
// for, where it would otherwise be taken from only once written.
void WithoutTee(RunOptions& o) {
  for (std::string& arg : o.argv) {
    if (arg.starts_with("trace=")) {
      arg += ",tee";
      break;
    }
  }
  o.argv.insert(o.argv.begin() + 1, {"-e", "inject=tee:error=ENOSYS"});
}

// A run of eagerdrain or eagerread on the FIFO, appending to spool.
RunResult DrainInto(bool drain, const std::string& fifo,
                    const std::string& spool,
                    std::function<bool()> before_exec = nullptr) {
  Fd out(open(spool.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_NE(out.get(), -1) << std::strerror(errno);
  RunOptions o = drain ? DrainArgs({fifo}) : Args({fifo});
  o.stdout_fd = out.get();
  o.before_exec = std::move(before_exec);
  return Spawn(o);
}

// What a run that copied all the FIFO had, its writer still there, ends
// with: eagerdrain with 0; eagerread with its message, in the spool.
void ExpectCopiedAll(const RunResult& r, bool drain) {
  if (drain)
    ExpectExit(r, "", 0, "");
  else
    ExpectExit(r, "", kFailure, "");
}

// Where the records come from: a FIFO by its name, or, as -, a stream
// socket or a regular file that the test goes on writing to.
enum class From { kFifo, kStdinSocket, kStdinFile };

// The input of a full-disk case, which more records can be added to.
class RecordSource {
 public:
  RecordSource(From from, const TempDir& dir) {
    if (from == From::kFifo) {
      fifo_.emplace(dir / "events");
      fifo_->OpenWriter();
      name_ = fifo_->path();
      Fd writer(open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      EXPECT_EQ(fcntl(writer.get(), F_SETPIPE_SZ, kInputCapacity),
                kInputCapacity);
      return;
    }
    name_ = "-";
    if (from == From::kStdinFile) {
      file_ = Fd(open((dir / "events").c_str(),
                      O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      stdin_ = Fd(open((dir / "events").c_str(), O_RDONLY | O_CLOEXEC));
      return;
    }
    Ends ends = UnixSockets(SOCK_STREAM);
    stdin_ = std::move(ends.tool);
    file_ = std::move(ends.peer);
    int size = kInputCapacity * 2;
    EXPECT_EQ(
        setsockopt(file_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size),
        0);
  }

  void Add(const std::string& records) {
    if (fifo_) {
      fifo_->Write(records);
    } else {
      ASSERT_EQ(write(file_.get(), records.data(), records.size()),
                static_cast<ssize_t>(records.size()));
    }
  }

  RunResult Drain(bool drain, const std::string& spool) {
    Fd out(open(spool.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_NE(out.get(), -1) << std::strerror(errno);
    RunOptions o = drain ? DrainArgs({name_}) : Args({name_});
    o.stdout_fd = out.get();
    o.stdin_fd = stdin_.get();
    return Spawn(o);
  }

 private:
  std::optional<NamedPipe> fifo_;
  Fd file_;
  Fd stdin_;
  std::string name_;
};

struct FullCase {
  const char* name;
  From from;
  bool drain;
};

// Records drained into a spool on a file system with room for a few, on
// every file system: the drain that meets the full disk fails, and says
// so, having taken nothing it could not write from a FIFO, a socket or a
// file handed over, whose offset stays past what was written; after room
// is made, the next drain hands over the rest, and the spool holds every
// record once, whole, in order.
TEST(Room, FullDiskLosesNothing) {
  const FullCase cases[] = {
      {"eagerdrain-fifo", From::kFifo, true},
      {"eagerread-fifo", From::kFifo, false},
      {"eagerdrain-socket", From::kStdinSocket, true},
      {"eagerdrain-file", From::kStdinFile, true},
  };
  for (Fs which : kEveryFs) {
    for (const FullCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + FsName(which));
      TempDir dir;
      SmallFs fs(which, dir);
      if (!fs.why().empty()) {
        if (which == Fs::kTmpfs)
          GTEST_SKIP() << fs.why();
        std::printf("%s: %s\n", FsName(which), fs.why().c_str());
        break;
      }
      // Made first: XFS has no room for a new file's records once full.
      WriteFile(fs / "spool", "");
      ASSERT_NO_FATAL_FAILURE(fs.FillBut(FreeRoom(which)));
      RecordSource input(c.from, dir);
      std::string message = c.drain ? "" : kWouldBlock;

      input.Add(Records(1, 5));
      ExpectCopiedAll(input.Drain(c.drain, fs / "spool"), c.drain);
      input.Add(Records(6, kManyRecords));
      RunResult full = input.Drain(c.drain, fs / "spool");
      if (c.drain)
        ExpectExit(full, "", kDrainFailure,
                   kDrainWriteError + "No space left on device\n");
      else
        ExpectExit(full, "", kFailure, kWriteFailed);
      EXPECT_EQ(full.signal, 0);
      ASSERT_NO_FATAL_FAILURE(fs.Free());
      RunResult rest = input.Drain(c.drain, fs / "spool");
      if (c.from == From::kStdinFile)
        ExpectExit(rest, "", 0, "");
      else
        ExpectCopiedAll(rest, c.drain);

      std::string want = Records(1, 5);
      want += message;
      want += Records(6, kManyRecords);
      want += message;
      EXPECT_TRUE(SameBytes(want, ReadFile(fs / "spool")));
    }
  }
}

struct SlackCase {
  const char* name;
  Fs fs;
  bool drain;
  size_t before;      // what the spool holds first
  std::string data;   // what the input has
  bool from_stdin;    // the input is a regular file on -, else a FIFO
  bool writer_stays;  // the FIFO's
  int status;
  std::string message;  // what eagerread adds to the spool
};

// Bytes that fit the last block of the spool are copied on a file system
// with no block left, and the copy ends as its last read would: with 0
// where the FIFO's writer has gone, and eagerread's 255 and message, which
// fits too, where it stays. Where no byte fits, an input with nothing
// left is at its end all the same.
TEST(Room, FullFileSystemTakesWhatFitsItsSlack) {
  const std::string eleven = "eleven-byte";
  const SlackCase cases[] = {
      {"eagerdrain-tmpfs", Fs::kTmpfs, true, 100, eleven, false, true, 0, ""},
      {"eagerdrain-ext4", Fs::kExt4, true, 100, eleven, false, true, 0, ""},
      {"eagerread-writer-gone", Fs::kTmpfs, false, 100, eleven, false, false, 0,
       ""},
      {"eagerread-writer-stays", Fs::kExt4, false, 100, eleven, false, true,
       kFailure, kWouldBlock},
      {"stdin-at-its-end-at-a-block's-end", Fs::kTmpfs, true, kBlock, "", true,
       false, 0, ""},
  };
  for (const SlackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallFs fs(c.fs, dir);
    if (!fs.why().empty())
      GTEST_SKIP() << fs.why();
    const std::string before(c.before, 'b');
    WriteFile(fs / "spool", before);
    ASSERT_NO_FATAL_FAILURE(fs.FillBut(0));
    // Not a block more is left.
    Fd probe(
        open((fs / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::string block(kBlock, 'p');
    ASSERT_EQ(write(probe.get(), block.data(), block.size()), -1);
    ASSERT_EQ(errno, ENOSPC);

    RunResult r;
    if (c.from_stdin) {
      WriteFile(dir / "input", c.data);
      Fd in(open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
      Fd out(open((fs / "spool").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      RunOptions o = DrainArgs({"-"});
      o.stdin_fd = in.get();
      o.stdout_fd = out.get();
      r = Spawn(o);
    } else {
      NamedPipe fifo(dir / "events");
      fifo.OpenWriter();
      fifo.Write(c.data);
      if (!c.writer_stays)
        fifo.CloseWriter();
      r = DrainInto(c.drain, fifo.path(), fs / "spool");
    }
    ExpectExit(r, "", c.status, "");
    EXPECT_EQ(ReadFile(fs / "spool"), before + c.data + c.message);
  }
}

bool LimitFileSize() {
  struct rlimit limit = {kLimit, kLimit};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A copy under RLIMIT_FSIZE, as ulimit -f sets it, reads no more than the
// limit lets it write, and stops there with EFBIG, not SIGXFSZ; the next
// run, without the limit, hands over the rest.
TEST(Room, FileSizeLimitIsAFullDisk) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "eagerdrain" : "eagerread");
    TempDir dir;
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    fifo.Write(Records(1, 40));
    RunResult limited =
        DrainInto(drain, fifo.path(), dir / "spool", LimitFileSize);
    EXPECT_EQ(limited.signal, 0);
    if (drain)
      ExpectExit(limited, "", kDrainFailure,
                 kDrainWriteError + "File too large\n");
    else
      ExpectExit(limited, "", kFailure, kWriteFailed);
    std::string spooled = ReadFile(dir / "spool");
    EXPECT_LE(spooled.size(), kLimit);
    EXPECT_FALSE(spooled.empty());

    ExpectCopiedAll(DrainInto(drain, fifo.path(), dir / "spool"), drain);
    std::string message = drain ? "" : kWouldBlock;
    EXPECT_TRUE(SameBytes(Records(1, 40) + message, ReadFile(dir / "spool")));
  }
}

// A regular file named on the command line is copied without held room,
// since it can be read again; past the limit its write fails with EFBIG,
// and is said to, where SIGXFSZ would have ended the process.
TEST(Room, FileByNamePastTheLimitIsAWriteError) {
  TempDir dir;
  WriteFile(dir / "records", Records(1, 40));
  RunResult r = DrainInto(true, dir / "records", dir / "spool", LimitFileSize);
  EXPECT_EQ(r.signal, 0);
  ExpectExit(r, "", kDrainFailure, kDrainWriteError + "File too large\n");
  EXPECT_EQ(ReadFile(dir / "spool"), Records(1, 40).substr(0, kLimit));
}

// Room held past the data stays the file's: after a drain of 9 bytes, the
// spool takes at most one block more than the 9 bytes need.
TEST(Room, SmallDrainHoldsAtMostABlockMore) {
  for (Fs which : {Fs::kTmpfs, Fs::kExt4}) {
    SCOPED_TRACE(FsName(which));
    TempDir dir;
    SmallFs fs(which, dir);
    if (!fs.why().empty())
      GTEST_SKIP() << fs.why();
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    fifo.Write("nine-byte");
    ExpectExit(DrainInto(true, fifo.path(), fs / "spool"), "", 0, "");
    struct stat st;
    ASSERT_EQ(stat((fs / "spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9);
    auto block = static_cast<blkcnt_t>(st.st_blksize);
    EXPECT_LE(st.st_blocks * 512, 2 * block) << st.st_blocks << " sectors";
  }
}

struct HoldFailCase {
  const char* name;
  const char* call;  // which call fails: its name, and which of them
  const char* error;
  std::string err;  // or, where said is not 0, what comes before its words
  size_t copied;    // of the data; the FIFO keeps the rest
  int when;
  int status;
  int said;   // the errno the message gives
  int holds;  // fallocate calls made in all
  bool drain;
  bool limited;  // under RLIMIT_FSIZE of kLimit
  // The call fails at when and at every one after it, as on a file
  // system that stays full, and not only once.
  bool from_then_on = false;
};

// Each way the hold can fail, made to by strace, for a FIFO read where
// tee() cannot be had: a file system that holds no room is copied into as
// before, and asked no more, but under a limit on the file's size, which
// still bounds the reads; ENOSPC, EDQUOT and EFBIG stop the copy before
// the read, unless the FIFO had nothing ready, and nothing is lost; EINTR
// is held again; and an output whose place in its file cannot be told is
// copied into as before. A hold refused for more than a read needs is
// asked again for what it needs: refused too, nothing is read.
TEST_F(SystemCalls, RoomHeldFails) {
  const std::string data = Records(1, 10);
  const size_t all = data.size();
  const HoldFailCase cases[] = {
      {"not-supported", "fallocate", "EOPNOTSUPP", "", all, 1, 0, 0, 1, true,
       false},
      {"io-error", "fallocate", "EIO", "", all, 1, 0, 0, 1, true, false},
      {"no-space", "fallocate", "ENOSPC", kDrainWriteError, 0, 1, kDrainFailure,
       ENOSPC, 2, true, false, true},
      {"no-quota", "fallocate", "EDQUOT", kDrainWriteError, 0, 1, kDrainFailure,
       EDQUOT, 2, true, false, true},
      {"too-large", "fallocate", "EFBIG", kDrainWriteError, 0, 1, kDrainFailure,
       EFBIG, 2, true, false, true},
      {"eagerread-no-space", "fallocate", "ENOSPC", kWriteFailed, 0, 1,
       kFailure, 0, 2, false, false, true},
      {"no-space-for-more-than-a-read", "fallocate", "ENOSPC", "", all, 1, 0, 0,
       5, true, false},
      {"no-space-with-nothing-ready", "fallocate", "ENOSPC", "", all, 3, 0, 0,
       3, true, false},
      {"interrupted", "fallocate", "EINTR", "", all, 1, 0, 0, 4, true, false},
      {"not-supported-under-a-limit", "fallocate", "EOPNOTSUPP",
       kDrainWriteError, kLimit, 1, kDrainFailure, EFBIG, 1, true, true},
      {"place-unknown", "lseek", "EIO", "", all, 1, 0, 0, 0, true, false},
  };
  for (const HoldFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    fifo.Write(data);
    // Written where its offset stands, as > does, so that its place is
    // asked with lseek.
    Fd out(open((dir / "spool").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o = Traced(dir / "trace", "fallocate,lseek", {fifo.path()},
                          c.drain ? EagerdrainPath() : EagerreadPath());
    o.stdout_fd = out.get();
    if (c.limited)
      o.before_exec = LimitFileSize;
    WithoutTee(o);
    o.argv.insert(o.argv.begin() + 1,
                  {"-e", std::string("inject=") + c.call + ":error=" + c.error +
                             ":when=" + std::to_string(c.when) +
                             (c.from_then_on ? "+" : "")});
    RunResult r = Spawn(o);
    std::string trace = ReadFile(dir / "trace");
    ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
    std::string message = !c.drain && c.copied == all ? kWouldBlock : "";
    if (c.said != 0)
      ExpectExitSaying(r, "", c.status, c.err, c.said);
    else
      ExpectExit(r, "", c.status, c.err);
    EXPECT_TRUE(
        SameBytes(data.substr(0, c.copied) + message, ReadFile(dir / "spool")));
    EXPECT_EQ(fifo.ReadAvailable(), data.substr(c.copied));
    EXPECT_EQ(CountLines(trace, "fallocate("), c.holds) << trace;
  }
}

// The fallocate calls of a trace, as "offset, length" each.
std::vector<std::string> Holds(const std::string& trace) {
  std::vector<std::string> holds;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("fallocate(1, FALLOC_FL_KEEP_SIZE, "))
      continue;
    std::string args = Arguments(line);
    holds.push_back(args.substr(args.find(", ", args.find(", ") + 2) + 2));
  }
  return holds;
}

struct WhereCase {
  const char* name;
  std::vector<std::string> inputs;  // in the case's folder
  std::vector<std::string> holds;   // "offset, length" of each
  bool into_file;                   // else a pipe
  bool tee = false;                 // else every tee() is refused
};

// Where room is held, and how much: only on a regular-file output, for
// all but a regular file named on the command line, and for a FIFO only
// where tee() cannot be had, since one taken from only once written keeps
// what a full disk refuses; for what the input has, in holds of at most
// 256 KiB, then for the rest of the file's last block; for 64 KiB where
// the input will not tell what it has; and anew after a message, which
// may have taken what was held.
TEST_F(SystemCalls, WhereRoomIsHeld) {
  const WhereCase cases[] = {
      {"fifo-into-a-file", {"small"}, {"0, 3000", "3000, 1096"}, true},
      {"fifo-taken-once-written", {"small", "large"}, {}, true, true},
      {"fifo-into-a-pipe", {"small"}, {}, false},
      {"file-by-name", {"file"}, {}, true},
      {"large-fifo",
       {"large"},
       {"0, 262144", "262144, 262144", "524288, 262144", "786432, 262144",
        "1048576, 4096"},
       true},
      {"untold", {"/dev/null"}, {"0, 65536"}, true},
      {"fifo-after-a-file",
       {"small", "file", "other"},
       {"0, 3000", "3000, 1096", "11192, 3000", "14192, 2192"},
       true},
      {"after-a-message",
       {"/dev/null", "missing", "other"},
       {"0, 65536", "47, 3000", "3047, 1049"},
       true},
  };
  const std::string small = Records(1, 3);
  const std::string large = PatternBytes(size_t{1} << 20);
  for (const WhereCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "file", PatternBytes(8192));
    NamedPipe fifo(dir / "small");
    fifo.OpenWriter();
    fifo.Write(small);
    NamedPipe other(dir / "other");
    other.OpenWriter();
    other.Write(small);
    NamedPipe big(dir / "large");
    big.OpenWriter();
    big.WritePackets(large, 4096);
    Ends pipe = PipeEnds();
    Fd out(open((dir / "spool").c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o =
        Traced(dir / "trace", "fallocate", c.inputs, EagerdrainPath());
    if (!c.tee)
      WithoutTee(o);
    o.cwd = dir.path();
    o.stdout_fd = c.into_file ? out.get() : pipe.peer.get();
    // A message lands in the spool too, as in a shared log.
    std::string spool = dir / "spool";
    if (c.into_file) {
      o.before_exec = [spool] {
        int err = open(spool.c_str(), O_WRONLY | O_APPEND);
        return err != -1 && dup2(err, STDERR_FILENO) != -1;
      };
    }
    RunResult r = Spawn(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(Holds(ReadFile(dir / "trace")), c.holds)
        << ReadFile(dir / "trace");
  }
}

// Runs eagerdrain, or eagerread, under strace on the inputs in dir,
// appending to dir/spool, with every tee() refused and each of inject's
// options given; under the file-size limit where limited is true.
RunResult TracedWithoutTee(const TempDir& dir, bool drain,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& inject,
                           bool limited) {
  Fd out(open((dir / "spool").c_str(),
              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  RunOptions o = Traced(dir / "trace", "fallocate,poll,ioctl,recvfrom", args,
                        drain ? EagerdrainPath() : EagerreadPath());
  o.cwd = dir.path();
  o.stdout_fd = out.get();
  if (limited)
    o.before_exec = LimitFileSize;
  WithoutTee(o);
  for (const std::string& option : inject)
    o.argv.insert(o.argv.begin() + 1, {"-e", "inject=" + option});
  return Spawn(o);
}

struct PacketCase {
  const char* name;
  size_t before;  // what the spool holds first
};

// A FIFO written in packets, read where tee() cannot be had, under a
// file-size limit: no read is cut shorter than the next packet, which
// would lose its rest, nor made where the limit leaves no room, as past
// it, where a write of what was read would fail. What is not written
// stays in the FIFO, and the next run, without the limit, hands it over:
// every byte once, in order.
TEST_F(SystemCalls, LimitCutsNoPacket) {
  constexpr size_t kPacket = 3000;
  const PacketCase cases[] = {
      {"limit-inside-a-packet", 0},
      {"spool-past-the-limit", kLimit + 808},
  };
  const std::string data = PatternBytes(10 * kPacket, 7);
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before(c.before, 'b');
    WriteFile(dir / "spool", before);
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    fifo.WritePackets(data, kPacket);
    RunResult limited = TracedWithoutTee(dir, true, {fifo.path()}, {}, true);
    EXPECT_EQ(limited.signal, 0);
    ExpectExit(limited, "", kDrainFailure,
               kDrainWriteError + "File too large\n");
    std::string spooled = ReadFile(dir / "spool");
    ASSERT_GE(spooled.size(), before.size());
    EXPECT_EQ((spooled.size() - before.size()) % kPacket, 0U)
        << "a packet was cut";
    ExpectExit(DrainInto(true, fifo.path(), dir / "spool"), "", 0, "");
    EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "spool")));
  }
}

// An input that will not tell what it has, under a file-size limit: once
// the limit leaves no room for a read, the copy stops there and says so,
// rather than take the input for one that had nothing. ulimit -f 8 lets
// one read of /dev/zero be written.
TEST(Room, UntoldInputPastTheLimitIsAWriteError) {
  TempDir dir;
  RunResult r = DrainInto(true, "/dev/zero", dir / "spool", [] {
    constexpr rlim_t kEightBlocks = rlim_t{8} * 512;
    struct rlimit limit = {kEightBlocks, kEightBlocks};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_EQ(r.signal, 0);
  ExpectExit(r, "", kDrainFailure, kDrainWriteError + "File too large\n");
  EXPECT_EQ(ReadFile(dir / "spool"), std::string(kBlock, '\0'));
}

// What a hold refused for an input with nothing ready leaves to poll: a
// FIFO that poll finds with nothing is one whose read would have waited;
// but where poll fails, or finds the input in error, nothing proves it at
// its end, and the refusal is said.
TEST_F(SystemCalls, NothingReadyOnAFullDiskIsNoEndUnlessPollSaysSo) {
  {
    SCOPED_TRACE("poll-fails");
    TempDir dir;
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    RunResult r = TracedWithoutTee(
        dir, true, {fifo.path()},
        {"fallocate:error=ENOSPC:when=1+", "poll:error=EINVAL:when=1"}, false);
    ExpectExitSaying(r, "", kDrainFailure, kDrainWriteError, ENOSPC);
  }
  {
    // A TCP connection reset by its peer: nothing to read, and a read
    // that would fail. Peeking at it is refused, so that it is read.
    SCOPED_TRACE("input-in-error");
    TempDir dir;
    Ends tcp = TcpSockets();
    const struct linger reset = {1, 0};
    ASSERT_EQ(
        setsockopt(tcp.peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset),
        0);
    tcp.peer.Reset();
    Fd out(open((dir / "spool").c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o = Traced(dir / "trace", "fallocate,poll,recvfrom", {"-"},
                          EagerdrainPath());
    o.stdin_fd = tcp.tool.get();
    o.stdout_fd = out.get();
    o.argv.insert(o.argv.begin() + 1,
                  {"-e", "inject=recvfrom:error=EINVAL:when=1", "-e",
                   "inject=fallocate:error=ENOSPC:when=1+"});
    RunResult r = Spawn(o);
    std::string trace = ReadFile(dir / "trace");
    ASSERT_NE(trace.find("POLLERR"), std::string::npos) << trace;
    ExpectExitSaying(r, "", kDrainFailure, kDrainWriteError, ENOSPC);
  }
}

// An input that will not tell what it has, into a file system with a
// little more room than it needs, a read more than its data: the few
// blocks held for such an input are refused, and what one read needs is
// held instead; every byte is copied. Its FIONREAD is refused by strace.
TEST_F(SystemCalls, UntoldInputNeverRefusedWhereItFits) {
  for (Fs which : {Fs::kTmpfs, Fs::kExt4}) {
    SCOPED_TRACE(FsName(which));
    TempDir dir;
    SmallFs fs(which, dir);
    if (!fs.why().empty())
      GTEST_SKIP() << fs.why();
    ASSERT_NO_FATAL_FAILURE(fs.FillBut(kFreeRoom));
    const std::string data = Records(1, 5);
    NamedPipe fifo(dir / "events");
    fifo.OpenWriter();
    fifo.Write(data);
    Fd out(open((fs / "spool").c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o = Traced(dir / "trace", "fallocate,ioctl", {fifo.path()},
                          EagerdrainPath());
    o.stdout_fd = out.get();
    WithoutTee(o);
    o.argv.insert(o.argv.begin() + 1, {"-e", "inject=ioctl:error=ENOTTY"});
    ExpectExit(Spawn(o), "", 0, "");
    EXPECT_TRUE(SameBytes(data, ReadFile(fs / "spool")));
  }
}

// eagerread's message is written whole, or not at all: under a file-size
// limit that leaves room for the data but not for the message after it,
// the data goes out, the message does not, and the write is said to
// have failed. No part of it joins the next run's first record.
TEST(Room, MessageWholeOrNotAtAllAtTheLimit) {
  TempDir dir;
  NamedPipe fifo(dir / "events");
  fifo.OpenWriter();
  const std::string data = std::string(kLimit - kWouldBlock.size() / 2, 'r');
  fifo.Write(data);
  RunResult r = DrainInto(false, fifo.path(), dir / "spool", LimitFileSize);
  EXPECT_EQ(r.signal, 0);
  ExpectExit(r, "", kFailure, kWriteFailed);
  EXPECT_TRUE(SameBytes(data, ReadFile(dir / "spool")));
}

// A terminal's bytes cannot stay in it once read: room is held for them
// first. On every file system, full to its last block, the drain of a
// terminal either copies it all or reads nothing and says so; after room
// is made, the next drain copies the rest. Nothing typed is lost.
TEST(Room, TerminalOnAFullDiskLosesNothing) {
  const std::string typed = Records(1, 3);
  for (Fs which : kEveryFs) {
    SCOPED_TRACE(FsName(which));
    TempDir dir;
    SmallFs fs(which, dir);
    if (!fs.why().empty()) {
      if (which == Fs::kTmpfs)
        GTEST_SKIP() << fs.why();
      std::printf("%s: %s\n", FsName(which), fs.why().c_str());
      continue;
    }
    WriteFile(fs / "spool", "");
    ASSERT_NO_FATAL_FAILURE(fs.FillBut(0));
    Terminal terminal;
    terminal.MakeRaw();
    terminal.Type(typed);
    ASSERT_TRUE(terminal.WaitHolds(typed.size(), kTimeLimitMs));
    RunResult full = DrainInto(true, terminal.slave_path(), fs / "spool");
    EXPECT_EQ(full.signal, 0);
    if (full.exit_status != 0) {
      ExpectExit(full, "", kDrainFailure,
                 kDrainWriteError + "No space left on device\n");
      EXPECT_EQ(ReadFile(fs / "spool"), "");
    }
    ASSERT_NO_FATAL_FAILURE(fs.Free());
    ExpectExit(DrainInto(true, terminal.slave_path(), fs / "spool"), "", 0, "");
    EXPECT_TRUE(SameBytes(typed, ReadFile(fs / "spool")));
    EXPECT_EQ(terminal.Typed(), "");
  }
}

struct SharedCase {
  const char* name;
  bool terminal;  // else a FIFO
};

// On XFS, a spool whose last block is shared with a copy, as cp --reflink
// leaves it, on a file system full to its last block: that block is
// taken for room by a hold, yet a write to it needs a block of its own.
// It is unshared before room is held for a terminal, and a FIFO takes
// nothing it could not write: every record is kept, once.
TEST(Room, SharedLastBlockLosesNothing) {
  const SharedCase cases[] = {{"terminal", true}, {"fifo", false}};
  const std::string first = Records(1, 5);
  const std::string more = Records(6, 8);
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallFs fs(Fs::kXfs, dir);
    if (!fs.why().empty())
      GTEST_SKIP() << fs.why();
    WriteFile(fs / "spool", first);
    {
      Fd spool(open((fs / "spool").c_str(), O_RDONLY | O_CLOEXEC));
      Fd copy(
          open((fs / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (ioctl(copy.get(), FICLONE, spool.get()) == -1)
        GTEST_SKIP() << "no reflink here: " << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(fs.FillBut(0));
    std::optional<Terminal> terminal;
    std::optional<NamedPipe> fifo;
    std::string input;
    if (c.terminal) {
      terminal.emplace();
      terminal->MakeRaw();
      terminal->Type(more);
      ASSERT_TRUE(terminal->WaitHolds(more.size(), kTimeLimitMs));
      input = terminal->slave_path();
    } else {
      fifo.emplace(dir / "events");
      fifo->OpenWriter();
      fifo->Write(more);
      input = fifo->path();
    }
    RunResult full = DrainInto(true, input, fs / "spool");
    EXPECT_EQ(full.signal, 0);
    ASSERT_NO_FATAL_FAILURE(fs.Free());
    ASSERT_EQ(unlink((fs / "copy").c_str()), 0);
    ExpectExit(DrainInto(true, input, fs / "spool"), "", 0, "");
    EXPECT_TRUE(SameBytes(first + more, ReadFile(fs / "spool")))
        << "first run: " << full.err;
  }
}

// An O_DIRECT input reads whole pages, whatever FIONREAD said it had: a
// file that grows between the look and the read brings more than was
// said, and room is held for a whole read. On a full ext4, a spool whose
// last block has room for what the input said but not for a page is
// refused before the read, and the caller's offset stays with what was
// written. strace holds the tool after its FIONREAD while the test adds
// to the input.
TEST_F(SystemCalls, DirectInputHeldForAWholeRead) {
  constexpr size_t kSpool = 4000;
  constexpr size_t kSaid = 96;
  constexpr size_t kGrown = 100;
  TempDir dir;
  SmallFs fs(Fs::kExt4, dir);
  if (!fs.why().empty())
    GTEST_SKIP() << fs.why();
  WriteFile(fs / "spool", std::string(kSpool, 's'));
  ASSERT_NO_FATAL_FAILURE(fs.FillBut(0));
  const std::string data = PatternBytes(kSaid + kGrown, 4);
  WriteFile(dir / "input", data.substr(0, kSaid));
  Fd in(open((dir / "input").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  if (in.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  Fd out(open((fs / "spool").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  RunOptions o = Traced(dir / "trace", "fcntl,ioctl", {"-"}, EagerdrainPath());
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=ioctl:delay_exit=1000000:when=1"});
  o.stdin_fd = in.get();
  o.stdout_fd = out.get();
  Child child = Start(o);
  // Held at the call's exit, strace has written its whole line, and none
  // after it.
  const timespec nap = {0, 1000000};
  bool held = false;
  for (int waited = 0; waited < kTimeLimitMs && !held; ++waited) {
    // strace may not have made the file yet.
    std::ifstream file(dir / "trace");
    std::stringstream text;
    text << file.rdbuf();
    std::string trace = text.str();
    held = trace.ends_with("(DELAYED)\n") &&
           trace.find("FIONREAD") != std::string::npos;
    if (!held)
      nanosleep(&nap, nullptr);
  }
  ASSERT_TRUE(held) << ReadFile(dir / "trace");
  Fd grow(open((dir / "input").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_EQ(write(grow.get(), data.data() + kSaid, kGrown),
            static_cast<ssize_t>(kGrown));
  RunResult r = Finish(child);
  ASSERT_FALSE(r.timed_out);
  std::string spooled = ReadFile(fs / "spool").substr(kSpool);
  EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), static_cast<off_t>(spooled.size()))
      << "read and not written: " << r.err;
  EXPECT_TRUE(SameBytes(data.substr(0, spooled.size()), spooled));
}

}  // namespace
}  // namespace eagerread_test
