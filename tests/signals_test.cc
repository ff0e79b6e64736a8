// The signals that end a copy (src/signals.cc): caught where the caller
// left them at their default, so that the copy stops reading, writes out
// what it read, and then ends by the same signal; ignored and blocked ones
// stay so, a second ends the copy at once, and so does a write-out still
// waiting after a second.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The FIFO holds more than the output pipe and the stream together, so
// that the copy meets a full pipe with most of it still to read.
constexpr int kFifoCapacity = 1 << 20;
constexpr size_t kDataSize = size_t{512} * 1024;
// The output pipe's capacity, a default pipe's.
constexpr int kOutputCapacity = 64 * 1024;
// What a process blocked in write(2) shows in /proc/PID/syscall first.
constexpr char kInWrite[] = "1 ";
// A caught signal's bit in /proc/PID/status's SigCgt.
constexpr int kMaskBits = 64;
// Standard input, output and error, and the FIFO: the pipe that tee()
// copies into cannot be had.
constexpr int kNoRoomForTee = 4;

// Numbered lines, each ending in a newline, to size bytes at least.
std::string Lines(size_t size) {
  std::string all;
  char line[32];
  for (int i = 0; all.size() < size; ++i) {
    int n = std::snprintf(line, sizeof line, "line %07d\n", i);
    all.append(line, static_cast<size_t>(n));
  }
  return all;
}

// Naps of a millisecond until done says so, or the time limit passes.
template <typename Done>
bool WaitUntil(Done done) {
  const timespec nap = {0, 1000000};
  for (int waited = 0; waited < kTimeLimitMs; ++waited) {
    if (done())
      return true;
    nanosleep(&nap, nullptr);
  }
  return false;
}

std::string ProcFile(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether the process is blocked in write(2).
bool InWrite(pid_t pid) {
  return ProcFile(pid, "syscall").starts_with(kInWrite);
}

// Whether the process catches signal, as /proc shows it.
bool Catches(pid_t pid, int signal) {
  std::istringstream lines(ProcFile(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigCgt:")) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return signal <= kMaskBits && (mask >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

// Everything fd gives until its end.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR)
      continue;
    if (n <= 0)
      return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Whether out, what reached the output, and left, what the input still
// holds, give every byte of data at least once: out a start of data,
// left an end of it, and the two meeting or overlapping.
::testing::AssertionResult NothingLost(const std::string& data,
                                       const std::string& out,
                                       const std::string& left) {
  if (out.size() > data.size() || data.compare(0, out.size(), out) != 0)
    return ::testing::AssertionFailure()
           << "the output is not a start of the data: "
           << SameBytes(data, out).message();
  if (left.size() > data.size() ||
      data.compare(data.size() - left.size(), left.size(), left) != 0)
    return ::testing::AssertionFailure()
           << "what is left is not the data's end";
  if (out.size() + left.size() < data.size())
    return ::testing::AssertionFailure()
           << (data.size() - out.size() - left.size()) << " bytes lost";
  return ::testing::AssertionSuccess();
}

// A FIFO that holds kFifoCapacity, its writer held by the test.
struct BigFifo {
  explicit BigFifo(const std::string& path) : fifo(path) {
    fifo.OpenWriter();
    Fd writer(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer.get() == -1 ||
        fcntl(writer.get(), F_SETPIPE_SZ, kFifoCapacity) == -1)
      throw std::runtime_error("F_SETPIPE_SZ " + path);
  }
  NamedPipe fifo;
};

// How the caller leaves the signal.
enum class Left { kDefault, kIgnored, kBlocked };

struct WaitCase {
  const char* name;
  bool drain;  // eagerdrain, else eagerread
  int signal;
  Left left;
  // > 0: RLIMIT_NOFILE, which leaves no descriptors for tee()'s pipe, so
  // that the FIFO is read as a terminal is.
  int max_files = 0;
};

// Each signal while a write waits on a full pipe: the copy writes out
// what it read, takes it from the FIFO, opens no other FILE, and ends by
// that signal, with no message. Every byte is in the output or still in
// the FIFO, once: read with tee(), or read as a terminal is where tee()
// cannot be had. A signal that the caller ignored or blocked changes
// nothing: the copy goes on to its end.
TEST(Signals, StopWhileAWriteWaitsLosesNothing) {
  const WaitCase cases[] = {
      {"eagerdrain-term", true, SIGTERM, Left::kDefault},
      {"eagerdrain-int", true, SIGINT, Left::kDefault},
      {"eagerdrain-hup", true, SIGHUP, Left::kDefault},
      {"eagerdrain-alrm", true, SIGALRM, Left::kDefault},
      {"eagerdrain-usr1", true, SIGUSR1, Left::kDefault},
      {"eagerdrain-usr2", true, SIGUSR2, Left::kDefault},
      {"eagerread-term", false, SIGTERM, Left::kDefault},
      {"eagerread-hup", false, SIGHUP, Left::kDefault},
      {"eagerdrain-hup-ignored", true, SIGHUP, Left::kIgnored},
      {"eagerread-term-ignored", false, SIGTERM, Left::kIgnored},
      {"eagerdrain-term-blocked", true, SIGTERM, Left::kBlocked},
      {"eagerdrain-term-read", true, SIGTERM, Left::kDefault, kNoRoomForTee},
      {"eagerread-int-read", false, SIGINT, Left::kDefault, kNoRoomForTee},
  };
  const std::string data = Lines(kDataSize);
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BigFifo big(dir / "fifo");
    big.fifo.Write(data);
    NamedPipe second(dir / "second");
    second.OpenWriter();
    second.Write("second\n");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    ASSERT_EQ(fcntl(writer.get(), F_SETPIPE_SZ, kOutputCapacity),
              kOutputCapacity);
    RunOptions o =
        c.drain ? DrainArgs({big.fifo.path(), second.path(), dir / "missing"})
                : Args({big.fifo.path()});
    o.stdout_fd = writer.get();
    o.max_files = c.max_files;
    const int signal = c.signal;
    if (c.left == Left::kIgnored) {
      o.before_exec = [signal] { return ::signal(signal, SIG_IGN) != SIG_ERR; };
    } else if (c.left == Left::kBlocked) {
      o.before_exec = [signal] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
      };
    }
    Child child = Start(o);
    writer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return InWrite(child.pid); }))
        << "never waited in a write";
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    std::string out = ReadToEnd(reader.get());
    RunResult r = Finish(child);
    ASSERT_FALSE(r.timed_out);
    std::string left = big.fifo.ReadAvailable();
    if (c.left == Left::kDefault) {
      EXPECT_EQ(r.signal, c.signal);
      EXPECT_EQ(r.exit_status, -1);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(SameBytes(data, out + left));
      EXPECT_FALSE(left.empty()) << "the copy read on to its end";
      EXPECT_EQ(second.ReadAvailable(), "second\n");
    } else {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exit_status, c.drain ? kDrainFailure : kFailure);
      EXPECT_TRUE(
          SameBytes(c.drain ? data + "second\n" : data + kWouldBlock, out));
      if (c.drain) {
        EXPECT_TRUE(r.err.ends_with("missing: No such file or directory\n"))
            << r.err;
      }
      EXPECT_EQ(left, "");
    }
  }
}

struct SecondCase {
  const char* name;
  int first;
  int second;  // 0: none, and the write-out waits on
};

// A second signal while the stream is written out ends the copy at once,
// by that signal; and a write-out that still waits a second after the
// first ends by the first. Either way, whatever the last write had put in
// the output is still in the FIFO too: nothing is lost.
TEST(Signals, SecondSignalOrASecondEndsTheWriteOut) {
  const SecondCase cases[] = {
      {"term-then-term", SIGTERM, SIGTERM},
      {"term-then-int", SIGTERM, SIGINT},
      {"hup-then-usr1", SIGHUP, SIGUSR1},
      {"term-and-wait", SIGTERM, 0},
  };
  const std::string data = Lines(kDataSize);
  for (const SecondCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BigFifo big(dir / "fifo");
    big.fifo.Write(data);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    RunOptions o = DrainArgs({big.fifo.path()});
    o.stdout_fd = writer.get();
    Child child = Start(o);
    writer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return InWrite(child.pid); }));
    ASSERT_EQ(kill(child.pid, c.first), 0);
    // The first has been handled once the catch is gone.
    ASSERT_TRUE(WaitUntil([&] { return !Catches(child.pid, c.first); }));
    if (c.second != 0) {
      ASSERT_EQ(kill(child.pid, c.second), 0);
    }
    RunResult r = Finish(child);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, c.second != 0 ? c.second : c.first);
    EXPECT_TRUE(
        NothingLost(data, ReadToEnd(reader.get()), big.fifo.ReadAvailable()));
  }
}

// A write that waits on a hung file system, the tests' FUSE server that
// holds every write until it is interrupted, ends within about a second
// of SIGTERM, by SIGTERM: the server refuses each write that the signal
// interrupts, and the copy writes again until the first signal's timer
// ends it. Nothing was written, and the FIFO keeps it all.
TEST(Signals, WriteOutOnAHungFileSystemEnds) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
  HeldWriteFs fs(dir / "mnt");
  if (!fs.Made())
    GTEST_SKIP() << "no FUSE file system can be mounted here: "
                 << std::strerror(errno);
  const std::string data = Lines(kChunk * 3);
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.Write(data);
  Fd out(open(fs.file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_NE(out.get(), -1) << std::strerror(errno);
  RunOptions o = DrainArgs({fifo.path()});
  o.stdout_fd = out.get();
  Child child = Start(o);
  ASSERT_TRUE(fs.WaitHeld(kTimeLimitMs));
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  RunResult r = Finish(child);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(NothingLost(data, fs.Data(), fifo.ReadAvailable()));
}

// The input of a case, made anew for each run, and what it still holds
// after one.
enum class Input { kFifo, kStdinPipe, kStdinSocket, kStdinFile };

class Source {
 public:
  Source(Input input, const TempDir& dir, const std::string& data)
      : input_(input) {
    if (input == Input::kFifo) {
      big_.emplace(dir / "fifo");
      big_->fifo.Write(data);
      name_ = big_->fifo.path();
      return;
    }
    name_ = "-";
    if (input == Input::kStdinFile) {
      WriteFile(dir / "data", data);
      stdin_ = Fd(open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
      data_ = data;
      return;
    }
    Ends ends =
        input == Input::kStdinPipe ? PipeEnds() : UnixSockets(SOCK_STREAM);
    stdin_ = std::move(ends.tool);
    peer_ = std::move(ends.peer);
    // Room for all of the data, so that the write below never waits.
    if (input == Input::kStdinSocket) {
      int size = kFifoCapacity;
      setsockopt(peer_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    } else if (fcntl(peer_.get(), F_SETPIPE_SZ, kFifoCapacity) == -1) {
      throw std::runtime_error("F_SETPIPE_SZ");
    }
    if (write(peer_.get(), data.data(), data.size()) !=
        static_cast<ssize_t>(data.size()))
      throw std::runtime_error("the input does not hold the data");
  }

  const std::string& name() const { return name_; }
  int stdin_fd() const { return stdin_.get(); }

  std::string Left() {
    if (input_ == Input::kFifo)
      return big_->fifo.ReadAvailable();
    if (input_ == Input::kStdinFile) {
      off_t at = lseek(stdin_.get(), 0, SEEK_CUR);
      return at < 0 ? data_ : data_.substr(static_cast<size_t>(at));
    }
    return ReadReady(stdin_.get());
  }

 private:
  Input input_;
  std::optional<BigFifo> big_;
  Fd stdin_;
  Fd peer_;
  std::string name_;
  std::string data_;
};

struct EachCase {
  const char* name;
  Input input;
  bool drain;
};

void PrintTo(const EachCase& c, std::ostream* os) {
  *os << c.name;
}

class EachCallSignalled : public SystemCalls,
                          public ::testing::WithParamInterface<EachCase> {};

// SIGTERM at each call of the copy in turn, as strace sends it on the
// call's entry: before the catch, it ends the copy with nothing read;
// after it, between a look and its write, during a write or a take, the
// copy finishes the turn it began, and no other. Either way it ends by
// SIGTERM, and every byte is in the output or still in the input, once.
TEST_P(EachCallSignalled, EndsBySignalWithEveryByteOnce) {
  const EachCase& c = GetParam();
  // Two turns and a part, lines across each turn's end.
  const std::string data = Lines(size_t{80} * 1024);
  std::vector<Step> steps;
  {
    TempDir dir;
    Source source(c.input, dir, data);
    Fd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o = Traced(dir / "trace", "all", {source.name()},
                          c.drain ? EagerdrainPath() : EagerreadPath());
    o.stdin_fd = source.stdin_fd();
    o.stdout_fd = out.get();
    RunResult r = Spawn(o);
    ASSERT_EQ(r.signal, 0);
    for (const ToolCall& call : ToolCalls(ReadFile(dir / "trace"))) {
      if (call.step.call != "exit_group" && call.step.call != "exit")
        steps.push_back(call.step);
    }
    ASSERT_FALSE(steps.empty());
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer's run-time makes calls of its own after the tool's last
    // write, where a signal finds the process at its exit: only the tool's
    // own calls, up to that write, are signalled.
    auto last_write =
        std::find_if(steps.rbegin(), steps.rend(),
                     [](const Step& s) { return s.call == "write"; });
    steps.erase(last_write.base(), steps.end());
#endif
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call + " #" + std::to_string(step.occurrence));
    TempDir dir;
    Source source(c.input, dir, data);
    Fd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RunOptions o = Traced(dir / "trace", step.call, {source.name()},
                          c.drain ? EagerdrainPath() : EagerreadPath());
    o.argv.insert(o.argv.begin() + 1,
                  {"-e", "inject=" + step.call + ":signal=TERM:when=" +
                             std::to_string(step.occurrence)});
    o.stdin_fd = source.stdin_fd();
    o.stdout_fd = out.get();
    RunResult r = Spawn(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    std::string got = ReadFile(dir / "out");
    std::string left = source.Left();
    // eagerread's message, where the signal came once the copy had met a
    // FIFO with nothing more: that copy had ended, and read it all.
    if (!c.drain && got.ends_with(kWouldBlock)) {
      got.resize(got.size() - kWouldBlock.size());
      EXPECT_EQ(left, "");
    }
    EXPECT_TRUE(SameBytes(data, got + left));
  }
  std::printf("%zu calls, each signalled\n", steps.size());
}

const EachCase kEachCases[] = {
    {"FifoRead", Input::kFifo, false},
    {"FifoDrain", Input::kFifo, true},
    {"StdinPipe", Input::kStdinPipe, true},
    {"StdinSocket", Input::kStdinSocket, true},
    {"StdinFile", Input::kStdinFile, true},
};

INSTANTIATE_TEST_SUITE_P(Signals, EachCallSignalled,
                         ::testing::ValuesIn(kEachCases),
                         [](const auto& info) { return info.param.name; });

// Where nothing read can be lost, nothing is spent: a regular file named
// as FILE can be read again, and no signal is caught for it. Every other
// input has its signals caught, once, however many FILEs there are; so
// has a regular file that shows no size, as a file of /proc that is made
// as it is read.
TEST_F(SystemCalls, SignalsCaughtOnlyWhereBytesCouldBeLost) {
  TempDir dir;
  WriteFile(dir / "file", "file\n");
  NamedPipe fifo(dir / "fifo");
  NamedPipe other(dir / "other");
  struct Row {
    std::vector<std::string> args;
    int catches;  // rt_sigaction calls that set a handler
  };
  const Row rows[] = {
      {{"file"}, 0},
      {{"file", "file"}, 0},
      {{fifo.path()}, 6},
      {{fifo.path(), "file", other.path()}, 6},
      {{"/proc/self/status"}, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size());
    RunOptions o =
        Traced(dir / "trace", "fcntl,rt_sigaction", row.args, EagerdrainPath());
    o.cwd = dir.path();
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string trace = ReadFile(dir / "trace");
    // A handler set: the new action comes first, and is not NULL.
    std::vector<ToolCall> calls = ToolCalls(trace);
    auto catches = std::count_if(calls.begin(), calls.end(), [](const auto& c) {
      return c.step.call == "rt_sigaction" &&
             Arguments(c.line).find(", {sa_handler=0x") != std::string::npos &&
             !Arguments(c.line).starts_with("SIGSEGV");
    });
    EXPECT_EQ(catches, row.catches) << trace;
  }
}

}  // namespace
}  // namespace eagerread_test
