// Bytes taken from the input only once written (src/take.cc): a FIFO or
// pipe teed into a pipe of the copy's own and taken with splice(), a
// stream socket peeked at and then received, a file handed over read with
// pread() and its offset moved once written. A copy killed at any call
// leaves every record in its output or still in its input, and what the
// next drain writes again is whole lines; two drains of one FIFO at once
// are kept apart; a failed write or take leaves in the input all that did
// not get out; a step that cannot be had leaves the copy as it was.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

// The first write block of a regular file, a pipe of the default
// capacity and a stream socket: a turn looks at no more.
constexpr size_t kTurn = size_t{32} * 1024;
// Enough records for several turns: about 110 KB.
constexpr int kRecords = 500;
// What the test's pipes and FIFOs are grown to, so that the records fit;
// a FIFO of packets takes a page of the pipe for each.
constexpr int kCapacity = 256 * 1024;
constexpr int kPacketCapacity = 1024 * 1024;
constexpr size_t kPacket = 1000;
// What a socket the test fills may hold before the other end reads it.
constexpr int kSocketBuffer = 1024 * 1024;
// A file-size limit that cuts the second turn's write short, mid-line.
constexpr rlim_t kLimit = 40000;

[[noreturn]] void Throw(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Record n, numbered from 1: its number, then 20 to 399 bytes of a
// letter, then a newline.
std::string Record(int n) {
  std::string number = std::to_string(n);
  number.insert(0, 5 - std::min<size_t>(5, number.size()), '0');
  std::string record = "record " + number + " ";
  record.append(static_cast<size_t>(20 + (n * 7919) % 380),
                static_cast<char>('a' + n % 26));
  return record + "\n";
}

// Records first to last.
std::string Records(int first, int last) {
  std::string all;
  for (int n = first; n <= last; ++n)
    all += Record(n);
  return all;
}

// The number of the record that line, newline included, is whole; else 0.
int RecordNumber(const std::string& line) {
  constexpr size_t kDigitsAt = 7;
  constexpr size_t kDigits = 5;
  if (line.size() < kDigitsAt + kDigits || !line.starts_with("record "))
    return 0;
  int n = 0;
  for (size_t i = kDigitsAt; i < kDigitsAt + kDigits; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return 0;
    n = n * 10 + (line[i] - '0');
  }
  return n > 0 && Record(n) == line ? n : 0;
}

// The start of s, for a message.
std::string Excerpt(const std::string& s) {
  constexpr size_t kShown = 60;
  return s.size() <= kShown ? s : s.substr(0, kShown) + "...";
}

// What the copy reads: a FIFO named as FILE; as -, a FIFO, a pipe, a
// stream socket or a regular file, on standard input; or a FIFO named as
// FILE whose writer wrote each 1000 bytes as a packet of its own.
enum class Input { kFifo, kFifoOnStdin, kPipe, kSocket, kFile, kPackets };

const char* InputName(Input input) {
  switch (input) {
    case Input::kFifo:
      return "fifo";
    case Input::kFifoOnStdin:
      return "fifo-on-stdin";
    case Input::kPipe:
      return "pipe-on-stdin";
    case Input::kSocket:
      return "socket-on-stdin";
    case Input::kFile:
      return "file-on-stdin";
    case Input::kPackets:
      return "fifo-of-packets";
  }
  return "";
}

// One input that holds data, whose writer, for a FIFO, pipe or socket,
// stays unless writer_stays is false; and what the copies left in it.
class Source {
 public:
  Source(Input kind, const TempDir& dir, const std::string& data,
         bool writer_stays = true, const std::string& name = "in")
      : kind_(kind), path_(dir / name) {
    switch (kind) {
      case Input::kFifo:
      case Input::kFifoOnStdin:
      case Input::kPackets:
        if (mkfifo(path_.c_str(), 0644) == -1)
          Throw("mkfifo " + path_);
        tool_ = Fd(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        peer_ = Fd(open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        Grow(kind == Input::kPackets ? kPacketCapacity : kCapacity);
        break;
      case Input::kPipe: {
        Ends ends = PipeEnds();
        tool_ = std::move(ends.tool);
        peer_ = std::move(ends.peer);
        Grow(kCapacity);
        break;
      }
      case Input::kSocket: {
        Ends ends = UnixSockets(SOCK_STREAM);
        tool_ = std::move(ends.tool);
        peer_ = std::move(ends.peer);
        int size = kSocketBuffer;
        if (setsockopt(peer_.get(), SOL_SOCKET, SO_SNDBUF, &size,
                       sizeof size) == -1)
          Throw("SO_SNDBUF");
        break;
      }
      case Input::kFile:
        WriteFile(path_, data);
        tool_ = Fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        break;
    }
    if (tool_.get() == -1)
      Throw("open " + path_);
    if (kind != Input::kFile)
      Add(data);
    if (!writer_stays)
      peer_.Reset();
  }

  // FILE as the command is given it.
  std::string Arg() const {
    return kind_ == Input::kFifo || kind_ == Input::kPackets ? path_ : "-";
  }
  // What the command is handed as standard input, or -1 for /dev/null.
  int Stdin() const {
    return kind_ == Input::kFifo || kind_ == Input::kPackets ? -1 : tool_.get();
  }
  const std::string& path() const { return path_; }

  // Writes more, without waiting: in packets, for a FIFO of packets.
  void Add(const std::string& data) {
    size_t step = kind_ == Input::kPackets ? kPacket : data.size();
    for (size_t at = 0; at < data.size();) {
      size_t len = std::min(step, data.size() - at);
      ssize_t n = kind_ == Input::kSocket
                      ? send(peer_.get(), data.data() + at, len, MSG_DONTWAIT)
                      : write(peer_.get(), data.data() + at, len);
      if (n <= 0)
        Throw("write " + std::string(InputName(kind_)));
      at += static_cast<size_t>(n);
    }
  }

  // Takes what the input still has: for a file, what is past the caller's
  // offset, which stays where it is.
  std::string Left() {
    if (kind_ == Input::kFile)
      return ReadFile(path_).substr(static_cast<size_t>(Offset()));
    return ReadReady(tool_.get());
  }

  // The caller's offset in a file.
  off_t Offset() const { return lseek(tool_.get(), 0, SEEK_CUR); }

 private:
  void Grow(int capacity) {
    if (fcntl(peer_.get(), F_SETPIPE_SZ, capacity) == -1)
      Throw("F_SETPIPE_SZ");
    int flags = fcntl(peer_.get(), F_GETFL);
    if (kind_ == Input::kPackets &&
        fcntl(peer_.get(), F_SETFL, flags | O_DIRECT) == -1)
      Throw("packet mode");
  }

  Input kind_;
  std::string path_;
  Fd tool_;  // the description the command is handed, or the test's reader
  Fd peer_;  // the writer's end
};

// Where the copies write: a file appended to, or a stream socket that
// holds all they write until the test reads it.
enum class Output { kFile, kSocket };

class Spool {
 public:
  Spool(Output kind, const TempDir& dir) : kind_(kind), path_(dir / "spool") {
    if (kind == Output::kFile) {
      tool_ = Fd(
          open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (tool_.get() == -1)
        Throw("open " + path_);
      return;
    }
    Ends ends = UnixSockets(SOCK_STREAM);
    tool_ = std::move(ends.tool);
    peer_ = std::move(ends.peer);
    int size = kSocketBuffer;
    if (setsockopt(tool_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) ==
        -1)
      Throw("SO_SNDBUF");
  }

  int fd() const { return tool_.get(); }

  // All that the copies wrote so far.
  const std::string& Collect() {
    if (kind_ == Output::kFile)
      got_ = ReadFile(path_);
    else
      got_ += ReadReady(peer_.get());
    return got_;
  }

 private:
  Output kind_;
  std::string path_;
  Fd tool_;
  Fd peer_;
  std::string got_;
};

RunOptions Command(bool drain, const Source& in) {
  RunOptions o = drain ? DrainArgs({in.Arg()}) : Args({in.Arg()});
  o.stdin_fd = in.Stdin();
  return o;
}

RunOptions TracedCommand(const TempDir& dir, const std::string& calls,
                         bool drain, const Source& in) {
  RunOptions o = Traced(dir / "trace", calls, {in.Arg()},
                        drain ? EagerdrainPath() : EagerreadPath());
  o.stdin_fd = in.Stdin();
  return o;
}

// Has strace, run as Traced() gave it with step's call traced, act on
// that call as what says: "signal=KILL", "error=EINTR", "retval=0".
void Inject(RunOptions& o, const Step& step, const std::string& what) {
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=" + step.call + ":" + what +
                           ":when=" + std::to_string(step.occurrence)});
}

// Every call of the tool's own in a trace, but its exit.
std::vector<ToolCall> OwnCalls(const std::string& trace) {
  std::vector<ToolCall> all = ToolCalls(trace);
  std::vector<ToolCall> calls;
  std::copy_if(all.begin(), all.end(), std::back_inserter(calls),
               [](const ToolCall& c) {
                 return c.step.call != "exit_group" && c.step.call != "exit";
               });
  return calls;
}

// The nth read of the copy's own pipe, the one that tee() fills.
Step TeedRead(const std::string& trace, int nth = 1) {
  std::vector<ToolCall> all = ToolCalls(trace);
  auto made = std::find_if(all.begin(), all.end(), [](const ToolCall& c) {
    return c.line.starts_with("pipe2([");
  });
  if (made == all.end())
    return {};
  // pipe2([READ, WRITE], ...
  std::string ends = made->line.substr(std::strlen("pipe2(["));
  return FindStep(trace, {"read(" + ends.substr(0, ends.find(',')) + ", "},
                  nth);
}

// How the open of /dev/null starts, in either C library's call.
const std::vector<std::string> kDevNullOpen = {
    "open(\"/dev/null\"", "openat(AT_FDCWD, \"/dev/null\""};

// The sizes of the writes to standard output that a trace of writes
// shows.
std::vector<size_t> WriteSizes(const std::string& trace) {
  std::vector<size_t> sizes;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    size_t result = line.rfind(") = ");
    if (line.starts_with("write(1, ") && result != std::string::npos)
      sizes.push_back(std::stoul(line.substr(result + 4)));
  }
  return sizes;
}

// What a killed copy and the drain after it left in one spool, of which
// the killed copy wrote the first killed bytes: each line a whole record,
// and the records in order, 1 to count, each at least once. A record is
// there twice only in one repeated run, of what the killed copy wrote in
// its last write and had not taken yet: no longer than a turn.
void ExpectEveryRecordInOrder(std::string spool, size_t killed, int count,
                              bool drain) {
  // eagerread's message, where the killed copy got as far as writing it.
  if (!drain && killed >= kWouldBlock.size() &&
      spool.compare(killed - kWouldBlock.size(), kWouldBlock.size(),
                    kWouldBlock) == 0)
    spool.erase(killed - kWouldBlock.size(), kWouldBlock.size());
  int last = 0;
  int repeat_from = 0;
  int repeat_to = 0;
  for (size_t at = 0; at < spool.size();) {
    size_t end = spool.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a part of a line at byte " << at << ": "
                    << Excerpt(spool.substr(at));
      return;
    }
    std::string line = spool.substr(at, end + 1 - at);
    int n = RecordNumber(line);
    if (n == 0) {
      ADD_FAILURE() << "no whole record at byte " << at << " (the killed copy "
                    << "wrote " << killed << "): " << Excerpt(line);
      return;
    }
    if (n != last + 1) {
      if (n > last || repeat_from != 0) {
        ADD_FAILURE() << "record " << n << " after record " << last
                      << " at byte " << at;
        return;
      }
      repeat_from = n;
      repeat_to = last;
    }
    last = n;
    at = end + 1;
  }
  EXPECT_EQ(last, count) << "the last record in the spool";
  if (repeat_from != 0) {
    EXPECT_LE(Records(repeat_from, repeat_to).size(), kTurn)
        << "records " << repeat_from << " to " << repeat_to << " twice";
  }
}

struct KillCase {
  const char* name;
  Input input;
  bool drain;  // else eagerread
  Output spool;
  bool next_by_name = false;  // the next drain names the FIFO; else as the
                              // killed one was given it
  bool no_dev_null = false;   // /dev/null cannot be opened, as in an empty
                              // root: a large take goes through the copy's
                              // own pipe
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class KilledAtEachCall : public SystemCalls,
                         public ::testing::WithParamInterface<KillCase> {};

// SIGKILL at each call of the copy in turn, then a drain that is not
// killed, into the same spool: every record is there, whole, in order,
// and the input is empty, a file's caller's offset at its end; a FIFO
// handed over as - is drained by its name after, which the killed copy's
// lock would stop. The calls are those of a run that was not killed;
// strace kills the tool as it enters the call.
TEST_P(KilledAtEachCall, LeavesEveryRecordWholeInOrder) {
  const KillCase& c = GetParam();
  const std::string data = Records(1, kRecords);
  // Where /dev/null cannot be had, its open, which every run then fails.
  Step no_sink;
  if (c.no_dev_null) {
    TempDir dir;
    Source in(c.input, dir, data);
    ASSERT_EQ(Spawn(TracedCommand(dir, "all", c.drain, in)).err, "");
    no_sink = FindStep(ReadFile(dir / "trace"), kDevNullOpen);
    ASSERT_NE(no_sink.occurrence, 0);
  }
  auto run = [&](const TempDir& dir, const Source& in, const Spool& spool,
                 const std::string& calls) {
    RunOptions o = TracedCommand(
        dir, c.no_dev_null ? calls + "," + no_sink.call : calls, c.drain, in);
    o.stdout_fd = spool.fd();
    if (c.no_dev_null)
      Inject(o, no_sink, "error=ENOENT");
    return o;
  };
  std::vector<ToolCall> calls;
  {
    TempDir dir;
    Source in(c.input, dir, data);
    Spool spool(c.spool, dir);
    ExpectExit(Spawn(run(dir, in, spool, "all")), "", c.drain ? 0 : kFailure,
               "");
    ASSERT_TRUE(
        SameBytes(c.drain ? data : data + kWouldBlock, spool.Collect()));
    calls = OwnCalls(ReadFile(dir / "trace"));
    ASSERT_FALSE(calls.empty());
  }
  for (const ToolCall& call : calls) {
    // strace takes one inject of a call: the open that fails is not
    // killed at.
    if (c.no_dev_null && call.step.call == no_sink.call)
      continue;
    SCOPED_TRACE("killed at " + call.step.call + " #" +
                 std::to_string(call.step.occurrence) + ": " +
                 Excerpt(call.line));
    TempDir dir;
    Source in(c.input, dir, data);
    Spool spool(c.spool, dir);
    RunOptions o = run(dir, in, spool, call.step.call);
    Inject(o, call.step, "signal=KILL");
    RunResult killed = Spawn(o);
    ASSERT_FALSE(killed.timed_out);
    ASSERT_NE(ReadFile(dir / "trace").find("+++ killed by SIGKILL +++"),
              std::string::npos)
        << "never got to the call";
    size_t killed_wrote = spool.Collect().size();
    RunOptions next =
        c.next_by_name ? DrainArgs({in.path()}) : Command(true, in);
    next.stdout_fd = spool.fd();
    ExpectExit(Spawn(next), "", 0, "");
    ExpectEveryRecordInOrder(spool.Collect(), killed_wrote, kRecords, c.drain);
    EXPECT_EQ(in.Left(), "");
    if (c.input == Input::kFile) {
      EXPECT_EQ(in.Offset(), static_cast<off_t>(data.size()));
    }
    // One killed run that breaks the spool says what there is to say.
    if (HasFailure())
      return;
  }
}

const KillCase kKillCases[] = {
    {"FifoDrainedIntoAFile", Input::kFifo, true, Output::kFile},
    {"FifoReadIntoAFile", Input::kFifo, false, Output::kFile},
    {"PipeIntoAFile", Input::kPipe, true, Output::kFile},
    {"SocketIntoAFile", Input::kSocket, true, Output::kFile},
    {"FileIntoAFile", Input::kFile, true, Output::kFile},
    {"FifoDrainedIntoASocket", Input::kFifo, true, Output::kSocket},
    {"FifoReadIntoASocket", Input::kFifo, false, Output::kSocket},
    {"PipeIntoASocket", Input::kPipe, true, Output::kSocket},
    {"SocketIntoASocket", Input::kSocket, true, Output::kSocket},
    {"FileIntoASocket", Input::kFile, true, Output::kSocket},
    // The killed copy's lock on standard input's FIFO went with it.
    {"FifoOnStdinThenByName", Input::kFifoOnStdin, true, Output::kFile, true},
    {"FifoWithoutDevNull", Input::kFifo, true, Output::kFile, false, true},
};

INSTANTIATE_TEST_SUITE_P(Take, KilledAtEachCall,
                         ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return info.param.name; });

// Long enough for the second drain to run to its end.
constexpr char kHoldMicroseconds[] = "2000000";

struct TwoDrainsCase {
  const char* name;
  Input input;          // how the first is given the FIFO or pipe
  bool second_by_name;  // the second names the FIFO; else it is handed
                        // the first's description as -
  bool second_drain;    // the second is eagerdrain; else eagerread
};

void PrintTo(const TwoDrainsCase& c, std::ostream* os) {
  *os << c.name;
}

class TwoDrainsAtOnce : public SystemCalls,
                        public ::testing::WithParamInterface<TwoDrainsCase> {};

// Two drains of one FIFO or pipe at once: the first is held by strace at
// its first take, its first turn written; the second, run to its end
// meanwhile, finds it busy and copies nothing, as though it had nothing
// ready, even where both were handed one description. Then the first
// copies the rest, and between them every record is there once.
TEST_P(TwoDrainsAtOnce, TheSecondFindsNothing) {
  const TwoDrainsCase& c = GetParam();
  const std::string data = Records(1, kRecords);
  TempDir dir;
  Source in(c.input, dir, data);
  const Step first_take = {"splice", 1};
  Child held = StartHeldAt(TracedCommand(dir, "fcntl,splice", true, in),
                           dir / "trace", first_take, kHoldMicroseconds);
  ASSERT_NE(held.pid, -1) << "the first drain never took";
  RunOptions o = Command(c.second_drain, in);
  if (c.second_by_name) {
    o = c.second_drain ? DrainArgs({in.path()}) : Args({in.path()});
  }
  RunResult second = Spawn(o);
  EXPECT_TRUE(StillHeldAt(dir / "trace", first_take))
      << "the first drain was let go before the second ended";
  RunResult first = Finish(held);
  if (c.second_drain)
    ExpectExit(second, "", 0, "");
  else
    ExpectExit(second, kWouldBlock, kFailure, "");
  ExpectExit(first, data, 0, "");
  EXPECT_EQ(in.Left(), "");
}

const TwoDrainsCase kTwoDrainsCases[] = {
    {"ByNameThenEagerdrain", Input::kFifo, true, true},
    {"ByNameThenEagerread", Input::kFifo, true, false},
    {"StdinThenByName", Input::kFifoOnStdin, true, true},
    {"OneFifoDescriptionAsStdin", Input::kFifoOnStdin, false, true},
    {"OnePipeDescriptionAsStdin", Input::kPipe, false, true},
};

INSTANTIATE_TEST_SUITE_P(Take, TwoDrainsAtOnce,
                         ::testing::ValuesIn(kTwoDrainsCases),
                         [](const auto& info) { return info.param.name; });

// A caller's own lock on the FIFO it hands over is left alone: the drain
// finds the FIFO busy and copies nothing, and the caller still holds its
// lock after.
TEST(Take, ACallersLockOnItsFifoIsLeftAlone) {
  TempDir dir;
  const std::string data = Records(1, 100);
  Source fifo(Input::kFifoOnStdin, dir, data);
  ASSERT_EQ(flock(fifo.Stdin(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ExpectExit(Spawn(Command(true, fifo)), "", 0, "");
  Fd other(open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1)
      << "the caller's lock is gone";
  EXPECT_TRUE(SameBytes(data, fifo.Left()));
}

// A copy of a FIFO lets go of its lock as it ends, however it ends: a
// FILE after it that is the same FIFO, as - again or by its name, copies
// what the first left, here after the first's second look failed.
TEST_F(SystemCalls, AFifoIsLetGoOfForTheNextFile) {
  const std::string data = Records(1, kRecords);
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "then by name" : "then - again");
    TempDir dir;
    Source fifo(Input::kFifoOnStdin, dir, data);
    RunOptions o = Traced(dir / "trace", "tee",
                          {"-", by_name ? fifo.path() : "-"}, EagerdrainPath());
    o.stdin_fd = fifo.Stdin();
    Inject(o, Step{"tee", 2}, "error=EIO");
    ExpectExitSaying(Spawn(o), data, kDrainFailure, "eagerdrain: -: ", EIO);
    EXPECT_EQ(fifo.Left(), "");
  }
}

// RLIMIT_FSIZE of kLimit, set in the child just before exec.
bool LimitFileSize() {
  const rlimit limit = {kLimit, kLimit};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A write that fails takes from the input only what it wrote: into a file
// under RLIMIT_FSIZE, whose second turn gets out in part, mid-line, or
// into /dev/full, which takes nothing. What reached the output, then what
// the input still has, is every byte once; a file's caller's offset is
// moved past what was written, and no further.
TEST(Take, FailedWriteTakesOnlyWhatItWrote) {
  struct Case {
    const char* name;
    Input input;
    bool drain;  // else eagerread
    bool full;   // into /dev/full; else a file under kLimit
  };
  const Case cases[] = {
      {"fifo-drained-past-the-limit", Input::kFifo, true, false},
      {"fifo-read-past-the-limit", Input::kFifo, false, false},
      {"fifo-drained-into-dev-full", Input::kFifo, true, true},
      {"fifo-read-into-dev-full", Input::kFifo, false, true},
      {"pipe-past-the-limit", Input::kPipe, true, false},
      {"socket-past-the-limit", Input::kSocket, true, false},
      {"socket-into-dev-full", Input::kSocket, true, true},
      {"file-past-the-limit", Input::kFile, true, false},
      {"file-into-dev-full", Input::kFile, true, true},
  };
  const std::string data = Records(1, kRecords);
  ASSERT_NE(data[kLimit - 1], '\n') << "the limit must fall mid-line";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Source in(c.input, dir, data);
    std::string out = c.full ? "/dev/full" : dir / "out";
    Fd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_NE(fd.get(), -1) << std::strerror(errno);
    RunOptions o = Command(c.drain, in);
    o.stdout_fd = fd.get();
    if (!c.full)
      o.before_exec = LimitFileSize;
    RunResult r = Spawn(o);
    if (c.drain)
      ExpectExitSaying(r, "", kDrainFailure, kDrainWriteError,
                       c.full ? ENOSPC : EFBIG);
    else
      ExpectExit(r, "", kFailure, kWriteFailed);
    std::string written = c.full ? "" : ReadFile(out);
    if (!c.full) {
      EXPECT_EQ(written.size(), kLimit);
    }
    if (c.input == Input::kFile) {
      EXPECT_EQ(in.Offset(), static_cast<off_t>(written.size()));
    }
    EXPECT_TRUE(SameBytes(data, written + in.Left()));
  }
}

// Each write of a copy ends at the last newline it holds, where it holds
// one, so that what a kill hands over twice is whole lines; the copy's
// last ends where the data does, mid-line here, since nothing arrived
// after it; and a line longer than a turn is written a turn at a time all
// the same. From each kind of input, into a pipe and into a file.
TEST_F(SystemCalls, EachWriteEndsAtALineEnd) {
  struct Data {
    const char* name;
    std::string bytes;
  };
  const Data datas[] = {
      {"records-then-a-part-line",
       Records(1, kRecords) + "record 99999 with no newline yet"},
      {"a-line-longer-than-a-turn", Record(1) +
                                        std::string(kTurn + kTurn / 2, 'l') +
                                        "\n" + Records(2, 200)},
  };
  ASSERT_NE(datas[0].bytes[kTurn - 1], '\n') << "the first turn must end "
                                                "mid-line";
  const Input inputs[] = {Input::kFifo, Input::kPackets, Input::kPipe,
                          Input::kSocket, Input::kFile};
  for (const Data& d : datas) {
    for (Input input : inputs) {
      for (bool into_file : {false, true}) {
        SCOPED_TRACE(std::string(d.name) + " from a " + InputName(input) +
                     (into_file ? " into a file" : " into a pipe"));
        TempDir dir;
        Source in(input, dir, d.bytes);
        Spool spool(Output::kFile, dir);
        RunOptions o = TracedCommand(dir, "write", true, in);
        if (into_file)
          o.stdout_fd = spool.fd();
        RunResult r = Spawn(o);
        ExpectExit(r, into_file ? "" : d.bytes, 0, "");
        if (into_file) {
          EXPECT_TRUE(SameBytes(d.bytes, spool.Collect()));
        }
        size_t at = 0;
        std::vector<size_t> sizes = WriteSizes(ReadFile(dir / "trace"));
        for (size_t i = 0; i + 1 < sizes.size(); ++i) {
          std::string w = d.bytes.substr(at, sizes[i]);
          at += sizes[i];
          EXPECT_TRUE(w.ends_with('\n') || w.find('\n') == std::string::npos)
              << "write " << i + 1 << " of " << sizes.size() << ", " << sizes[i]
              << " bytes, ends mid-line at byte " << at;
        }
        if (!sizes.empty())
          at += sizes.back();
        EXPECT_EQ(at, d.bytes.size()) << "the writes end where the data does";
      }
    }
  }
}

// An O_DIRECT output takes whole pages alone: each turn keeps back the
// part of a page after its last whole one, which is given back to the
// input, and the copy's last turn writes it once nothing more has come.
// Every byte arrives once, and the input is empty.
TEST(Take, DirectOutputGetsEveryByteOnce) {
  struct Case {
    Input input;
    bool drain;  // else eagerread
  };
  const Case cases[] = {
      {Input::kFifo, true}, {Input::kFifo, false},  {Input::kPackets, true},
      {Input::kPipe, true}, {Input::kSocket, true}, {Input::kFile, true},
  };
  const std::string data = Records(1, kRecords);
  ASSERT_NE(data.size() % 4096, 0U) << "the data must end off a page";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(InputName(c.input)) +
                 (c.drain ? " drained" : " read"));
    TempDir dir;
    Fd out(open((dir / "out").c_str(),
                O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644));
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    Source in(c.input, dir, data);
    RunOptions o = Command(c.drain, in);
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.drain ? 0 : kFailure, "");
    EXPECT_TRUE(
        SameBytes(c.drain ? data : data + kWouldBlock, ReadFile(dir / "out")));
    EXPECT_EQ(in.Left(), "");
  }
}

// What a copy whose step strace failed ends with.
enum class Then {
  kCopiesAll,  // every byte once, with the status of a copy that did not
               // fail, and the input is empty
  kKeepsAll,   // eagerdrain's status 1 and the step's reason; what got out
               // is whole lines, and the input still holds every byte
  kEachOnce,   // eagerdrain's status 1 and the step's reason; what got out
               // is whole lines, and the input holds the rest
};

struct StepFailCase {
  const char* name;
  Input input;
  bool drain;         // else eagerread
  bool writer_stays;  // else the writer of a FIFO or pipe is gone
  bool small;  // ten records, one turn, whose take goes through the copy's
               // own pipe; else kRecords
  std::vector<std::string> starts;  // the failed call's line starts so;
                                    // none: a read of the copy's own pipe
  int nth;                          // which of those calls fails
  const char* inject;               // how strace fails it
  Then then;
  int error = 0;  // the reason's, but for kCopiesAll
};

// Each step of the take failed, made to by strace. Before anything is
// looked at, a step that cannot be had leaves the input to be read as a
// terminal is; without /dev/null, a large take goes a part at a time
// through the copy's own pipe. A take that fails after the write, or a
// read of the copy's own pipe that gives less than tee() put there, ends
// the copy with its reason, and every byte that did not get out is still
// in the input; each interrupted step is made again, and every byte
// arrives once.
TEST_F(SystemCalls, EachStepOfTheTakeFailed) {
  using Starts = std::vector<std::string>;
  const Starts pipe2 = {"pipe2("};
  const Starts& dev_null = kDevNullOpen;
  const Starts tee = {"tee("};
  const Starts splice = {"splice("};
  const Starts recv = {"recvfrom("};
  const Starts pread = {"pread64("};
  const Starts seek = {"lseek(0, "};
  const Starts teed = {};
  const Input fifo = Input::kFifo;
  const Input pipe = Input::kPipe;
  const Input socket = Input::kSocket;
  const Input file = Input::kFile;
  const Then all = Then::kCopiesAll;
  const Then kept = Then::kKeepsAll;
  const Then once = Then::kEachOnce;
  const bool drain = true;
  const bool read = false;
  const bool stays = true;
  const bool gone = false;
  const bool small = true;
  const bool large = false;
  // name, input, drain, writer_stays, small, starts, nth, inject, then,
  // error
  const StepFailCase cases[] = {
      // Before anything is looked at.
      {"no-pipe-of-its-own", fifo, drain, stays, large, pipe2, 1,
       "error=EMFILE", all},
      {"tee-unknown", fifo, drain, stays, large, tee, 1, "error=ENOSYS", all},
      {"tee-refused", fifo, drain, stays, large, tee, 1, "error=EINVAL", all},
      {"pipe-tee-refused", pipe, drain, stays, large, tee, 1, "error=EINVAL",
       all},
      {"socket-peek-refused", socket, drain, stays, large, recv, 1,
       "error=EINVAL", all},
      {"file-pread-refused", file, drain, stays, large, pread, 1,
       "error=EINVAL", all},
      // The take after the first write.
      {"no-dev-null", fifo, drain, stays, large, dev_null, 1, "error=ENFILE",
       all},
      {"splice-refused", fifo, drain, stays, large, splice, 1, "error=EINVAL",
       kept, EINVAL},
      {"splice-finds-nothing", fifo, drain, stays, large, splice, 1, "retval=0",
       kept, EIO},
      {"pipe-splice-refused", pipe, drain, stays, large, splice, 1,
       "error=EBADF", kept, EBADF},
      {"small-take-refused", fifo, drain, stays, small, splice, 1,
       "error=EINVAL", kept, EINVAL},
      {"small-take-read-back-fails", fifo, drain, stays, small, teed, 2,
       "error=EIO", once, EIO},
      {"socket-take-refused", socket, drain, stays, large, recv, 2,
       "error=EINVAL", kept, EINVAL},
      {"socket-take-finds-nothing", socket, drain, stays, large, recv, 2,
       "retval=0", kept, EIO},
      {"file-offset-not-moved", file, drain, stays, large, seek, 2,
       "error=EINVAL", kept, EINVAL},
      // The read of what tee() put in the copy's own pipe.
      {"teed-read-fails", fifo, drain, stays, large, teed, 1, "error=EIO", kept,
       EIO},
      {"teed-read-ends", fifo, drain, stays, large, teed, 1, "retval=0", kept,
       EIO},
      // Interrupted, each is made again.
      {"splice-interrupted", fifo, read, gone, large, splice, 1, "error=EINTR",
       all},
      {"pipe-splice-interrupted", pipe, drain, stays, large, splice, 1,
       "error=EINTR", all},
      {"small-take-interrupted", fifo, read, gone, small, splice, 1,
       "error=EINTR", all},
      {"small-take-read-back-interrupted", fifo, read, gone, small, teed, 2,
       "error=EINTR", all},
      {"teed-read-interrupted", fifo, read, gone, large, teed, 1, "error=EINTR",
       all},
      {"socket-take-interrupted", socket, drain, stays, large, recv, 2,
       "error=EINTR", all},
      {"file-offset-interrupted", file, drain, stays, large, seek, 2,
       "error=EINTR", all},
  };
  for (const StepFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Records(1, c.small ? 10 : kRecords);
    Step step;
    {
      TempDir dir;
      Source in(c.input, dir, data, c.writer_stays);
      ASSERT_EQ(Spawn(TracedCommand(dir, "all", c.drain, in)).err, "");
      std::string trace = ReadFile(dir / "trace");
      step = c.starts.empty() ? TeedRead(trace, c.nth)
                              : FindStep(trace, c.starts, c.nth);
      ASSERT_NE(step.occurrence, 0) << "no such call: " << trace;
    }
    TempDir dir;
    Source in(c.input, dir, data, c.writer_stays);
    RunOptions o = TracedCommand(dir, step.call, c.drain, in);
    Inject(o, step, c.inject);
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("(INJECTED)"), std::string::npos);
    if (c.then == Then::kCopiesAll) {
      bool waits = !c.drain && c.writer_stays;
      ExpectExit(r, waits ? data + kWouldBlock : data, waits ? kFailure : 0,
                 "");
      EXPECT_EQ(in.Left(), "");
      continue;
    }
    std::string shown = c.input == Input::kFifo ? in.path() : "-";
    ExpectExitSaying(r, r.out, kDrainFailure, "eagerdrain: " + shown + ": ",
                     c.error);
    EXPECT_TRUE(data.starts_with(r.out) &&
                (r.out.empty() || r.out.ends_with('\n')))
        << "not whole lines of the data: " << Excerpt(r.out);
    EXPECT_TRUE(
        SameBytes(c.then == Then::kKeepsAll ? data : data.substr(r.out.size()),
                  in.Left()));
  }
}

// A read of the copy's own pipe that fails leaves there what tee() put in
// it, which would come before the next FIFO's bytes: the pipe is given up,
// and the next FIFO is read as a terminal is. The first FIFO keeps every
// byte, and the second's arrive once.
TEST_F(SystemCalls, AnOwnPipeThatFailedIsGivenUp) {
  const std::string first = Records(1, kRecords);
  const std::string second = Records(1001, 1000 + kRecords);
  auto drain = [](const TempDir& dir, const Source& a, const Source& b,
                  const std::string& calls) {
    return Traced(dir / "trace", calls, {a.path(), b.path()}, EagerdrainPath());
  };
  Step teed_read;
  {
    TempDir dir;
    Source a(Input::kFifo, dir, first, true, "a");
    Source b(Input::kFifo, dir, second, true, "b");
    ASSERT_EQ(Spawn(drain(dir, a, b, "all")).exit_status, 0);
    teed_read = TeedRead(ReadFile(dir / "trace"));
    ASSERT_NE(teed_read.occurrence, 0);
  }
  TempDir dir;
  Source a(Input::kFifo, dir, first, true, "a");
  Source b(Input::kFifo, dir, second, true, "b");
  RunOptions o = drain(dir, a, b, teed_read.call);
  Inject(o, teed_read, "error=EIO");
  ExpectExitSaying(Spawn(o), second, kDrainFailure,
                   "eagerdrain: " + a.path() + ": ", EIO);
  EXPECT_TRUE(SameBytes(first, a.Left()));
  EXPECT_EQ(b.Left(), "");
}

// What the stream holds of a FILE before is written out before a take's
// first turn, so that the turn writes and takes its input's bytes alone:
// eagerdrain FILE INPUT gives both, whole and in order, and the input is
// empty.
TEST(Take, WhatAnEarlierFileLeftInTheStreamGoesOutFirst) {
  const Input inputs[] = {Input::kFifo, Input::kFifoOnStdin, Input::kPipe,
                          Input::kSocket, Input::kFile};
  const std::string before = Records(9001, 9005);
  const std::string data = Records(1, kRecords);
  for (Input input : inputs) {
    SCOPED_TRACE(InputName(input));
    TempDir dir;
    WriteFile(dir / "before", before);
    Source in(input, dir, data);
    RunOptions o = DrainArgs({dir / "before", in.Arg()});
    o.stdin_fd = in.Stdin();
    ExpectExit(Spawn(o), before + data, 0, "");
    EXPECT_EQ(in.Left(), "");
  }
}

// A FIFO of mode 0600, root's, handed over on standard input as an init
// system hands one to a service that drops its privileges: eagerdrain,
// run as nobody, could not open it anew, and copies it through the
// description it was handed, whether that description blocks or not; it
// locks that description, which it cannot have one of its own of, and
// lets go of it after, so that a drain by the FIFO's name later copies
// what was written since.
TEST(Take, RootsFifoHandedToNobodyIsCopied) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a drop of privileges needs root";
  const std::string data = Records(1, kRecords);
  const std::string later = Records(1001, 1100);
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    TempDir dir;
    std::string drain = StageExecutable(dir, EagerdrainPath());
    Source fifo(Input::kFifoOnStdin, dir, data);
    ASSERT_EQ(chmod(fifo.path().c_str(), 0600), 0);
    // The writer is there: the open does not wait.
    Fd handed(blocking ? open(fifo.path().c_str(), O_RDONLY | O_CLOEXEC) : -1);
    RunOptions o;
    o.program = drain;
    o.unprivileged = true;
    o.argv = {drain, fifo.path()};
    ExpectExitSaying(Spawn(o), "", kDrainFailure,
                     "eagerdrain: " + fifo.path() + ": ", EACCES);
    o.argv = {drain, "-"};
    o.stdin_fd = blocking ? handed.get() : fifo.Stdin();
    ExpectExit(Spawn(o), data, 0, "");
    fifo.Add(later);
    ExpectExit(Spawn(DrainArgs({fifo.path()})), later, 0, "");
    EXPECT_EQ(fifo.Left(), "");
  }
}

}  // namespace
}  // namespace eagerread_test
