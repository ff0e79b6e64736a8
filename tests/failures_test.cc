// Every system call the tool makes, failed in turn: each call it made in a
// traced run is failed at each of its occurrences, with each error the
// kernel can give it and with EINTR and EAGAIN. Whatever fails, no byte
// arrives twice or out of order, a run that ends with 0 delivered every
// byte, a run that fails says so, and the description the caller shares
// keeps its flags and its offset at the end of what arrived, or the tool
// reports that it could not.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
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

// The errors that the kernel can give each call the tool makes, on the
// objects it makes them on. A call the tool makes that is missing here
// fails the test, so that a new step is failed too.
const std::map<std::string, std::vector<std::string>> kErrors = {
    {"fcntl", {"EBADF", "EINVAL", "EPERM"}},
    {"fstat", {"EBADF", "EFAULT", "ENOMEM", "EOVERFLOW"}},
    {"newfstatat", {"EBADF", "EFAULT", "ENOMEM", "EOVERFLOW"}},
    {"fstatfs", {"EBADF", "EFAULT", "EIO", "ENOSYS", "EOVERFLOW"}},
    {"open", {"EACCES", "EMFILE", "ENFILE", "ENOENT", "ENOMEM", "ENXIO"}},
    {"openat", {"EACCES", "EMFILE", "ENFILE", "ENOENT", "ENOMEM", "ENXIO"}},
    {"read", {"EBADF", "EFAULT", "EINVAL", "EIO", "EISDIR"}},
    {"write",
     {"EBADF", "EDQUOT", "EFAULT", "EFBIG", "EINVAL", "EIO", "ENOSPC", "EPERM",
      "EPIPE"}},
    {"lseek", {"EBADF", "EINVAL", "ENXIO", "EOVERFLOW", "ESPIPE"}},
    {"rt_sigprocmask", {"EFAULT", "EINVAL"}},
    {"ioctl", {"EBADF", "EFAULT", "EINVAL", "EIO", "ENOTTY", "EPERM"}},
    {"close", {"EBADF", "EIO"}},
    {"poll", {"EFAULT", "EINVAL", "ENOMEM"}},
    {"getsockopt", {"EBADF", "EFAULT", "EINVAL", "ENOPROTOOPT", "ENOTSOCK"}},
    {"recvfrom",
     {"EBADF", "EFAULT", "EINVAL", "ENOMEM", "ENOTCONN", "ENOTSOCK"}},
    {"preadv2", {"EBADF", "EFAULT", "EINVAL", "EIO", "ENOSYS", "EOPNOTSUPP"}},
    {"getsid", {"EPERM", "ESRCH"}},
    {"kcmp", {"EBADF", "EINVAL", "ENOSYS", "EPERM", "ESRCH"}},
    {"prlimit64", {"EFAULT", "EINVAL", "EPERM", "ESRCH"}},
    {"rt_sigaction", {"EFAULT", "EINVAL"}},
    {"pipe2", {"EFAULT", "EINVAL", "EMFILE", "ENFILE"}},
    {"tee", {"EINVAL", "ENOMEM"}},
    {"splice", {"EBADF", "EINVAL", "ENOMEM", "ESPIPE"}},
    {"flock", {"EBADF", "EINVAL", "ENOLCK"}},
    {"pread64",
     {"EBADF", "EFAULT", "EINVAL", "EIO", "EISDIR", "ENXIO", "EOVERFLOW"}},
    {"fallocate",
     {"EBADF", "EDQUOT", "EFBIG", "EINVAL", "EIO", "ENODEV", "ENOSPC", "ENOSYS",
      "EOPNOTSUPP", "EPERM", "ESPIPE", "ETXTBSY"}},
};
// What any call may be failed with, by a signal or a full resource.
const char* const kTransient[] = {"EINTR", "EAGAIN"};

// Two whole pages and a part: an O_DIRECT output takes the pages, and
// refuses the rest.
const std::string kData = PatternBytes(2 * kChunk + 100, 11);
// What a file holds before the copy: off a page, so that an O_DIRECT
// output refuses every write, or a whole one, so that it refuses the last.
constexpr size_t kOffAPage = 100;
constexpr size_t kPage = 4096;

enum class Into { kFile, kPipe };

// What the copy reads: the data file by its name, a FIFO holding the data
// whose writer stays, or, as -, standard input: the file, a stream socket
// holding the data whose peer stays, or a pipe so.
enum class From { kFile, kFifo, kStdinFile, kStdinSocket, kStdinPipe };

struct StepCase {
  const char* name;
  From from;
  Into into;
  int flags;      // a file's, besides O_WRONLY
  size_t before;  // what the file holds before the copy
};

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

// Whether got is the start of the data, followed by no more than the
// would-block message, or the start of it where writing it failed.
bool PrefixThenMessage(const std::string& got) {
  for (size_t m = 0; m <= kWouldBlock.size() && m <= got.size(); ++m) {
    size_t data = got.size() - m;
    if (data <= kData.size() && got.compare(data, m, kWouldBlock, 0, m) == 0 &&
        kData.compare(0, data, got, 0, data) == 0)
      return true;
  }
  return false;
}

// One run's world: the input, and the output that the tool is handed,
// with what that output held and its flags before the run.
class Scene {
 public:
  // drain: eagerdrain copies; else eagerread.
  Scene(const StepCase& c, bool drain) : drain_(drain) {
    WriteFile(dir_ / "data", kData);
    input_ = dir_ / "data";
    before_ = std::string(c.before, 'x');
    if (c.from == From::kStdinFile) {
      stdin_ = Fd(open(input_.c_str(), O_RDONLY | O_CLOEXEC));
      input_ = "-";
    } else if (c.from == From::kStdinSocket || c.from == From::kStdinPipe) {
      Ends ends =
          c.from == From::kStdinPipe ? PipeEnds() : UnixSockets(SOCK_STREAM);
      stdin_ = std::move(ends.tool);
      peer_ = std::move(ends.peer);
      if (write(peer_.get(), kData.data(), kData.size()) !=
          static_cast<ssize_t>(kData.size()))
        return;
      input_ = "-";
    }
    if (c.from == From::kFifo) {
      fifo_.emplace(dir_ / "fifo");
      fifo_->OpenWriter();
      fifo_->Write(kData);
      input_ = fifo_->path();
      // eagerdrain puts nothing but the data in the stream.
      if (!drain_)
        want_ = kData + kWouldBlock;
    }
    if (c.into == Into::kPipe) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) == -1)
        return;
      reader_ = Fd(p[0]);
      out_ = Fd(p[1]);
      fcntl(reader_.get(), F_SETFL, O_NONBLOCK);
    } else {
      WriteFile(dir_ / "out", before_);
      out_ = Fd(open((dir_ / "out").c_str(), O_WRONLY | c.flags | O_CLOEXEC));
      // After what the file holds, where a caller that appended it, or
      // wrote it, has its offset.
      lseek(out_.get(), 0, SEEK_END);
    }
    flags_ = fcntl(out_.get(), F_GETFL);
    offset_ = lseek(out_.get(), 0, SEEK_CUR);
  }

  // Whether the output could be made: O_DIRECT needs a file system that
  // takes it.
  bool Made() const { return out_.get() != -1; }
  const std::string& dir() const { return dir_.path(); }

  RunOptions Traced(const std::string& calls) const {
    RunOptions o =
        eagerread_test::Traced(dir_ / "trace", calls, {input_},
                               drain_ ? EagerdrainPath() : EagerreadPath());
    o.stdin_fd = stdin_.get();
    o.stdout_fd = out_.get();
    return o;
  }

  std::string Trace() const { return ReadFile(dir_ / "trace"); }

  // Checks what a run left, whatever step failed. The offset of a file
  // may stay behind only where moving it was the step that failed, and
  // the tool said so.
  // A read that fails with EAGAIN would have waited: eagerdrain stops
  // there with 0, and that alone, where stopped_early is true, is no fault.
  void ExpectSound(const RunResult& r, bool offset_may_stay,
                   bool stopped_early = false) {
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signal, 0);
    if (drain_)
      ExpectDrainSound(r, stopped_early);
    else
      ExpectReadSound(r);
    bool reported = drain_ ? r.err.starts_with(kDrainWriteError)
                           : r.exit_status == kFailure && r.err == kWriteFailed;
    EXPECT_TRUE(fcntl(out_.get(), F_GETFL) == flags_ || reported)
        << "flags " << std::hex << fcntl(out_.get(), F_GETFL) << " were "
        << flags_;
    if (reader_.get() == -1 && !(offset_may_stay && reported)) {
      std::string arrived = Arrived();
      EXPECT_EQ(lseek(out_.get(), 0, SEEK_CUR),
                arrived.empty()
                    ? offset_
                    : static_cast<off_t>(before_.size() + arrived.size()));
    }
  }

 private:
  void ExpectReadSound(const RunResult& r) {
    std::string arrived = Arrived();
    if (r.exit_status == 0) {
      EXPECT_TRUE(SameBytes(want_, arrived));
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_EQ(r.exit_status, kFailure);
      bool open_failed = arrived == kOpenFailed;
      EXPECT_TRUE(open_failed || PrefixThenMessage(arrived))
          << "not some of the data and then of the message: "
          << SameBytes(want_, arrived).message();
      // Open would block, the would-block message, or one on standard
      // error: a failure never passes unsaid.
      EXPECT_TRUE(open_failed || arrived.ends_with(kWouldBlock) ||
                  r.err == kWriteFailed || r.err == kInputIsOutput)
          << "ended with 255 and no message; standard error: " << r.err;
    }
    EXPECT_TRUE(r.err.empty() || r.err == kWriteFailed ||
                r.err == kInputIsOutput)
        << r.err;
  }

  // eagerdrain: the stream holds data alone, and a failure is one line of
  // its own on standard error, with status 1.
  void ExpectDrainSound(const RunResult& r, bool stopped_early) {
    std::string arrived = Arrived();
    bool prefix = arrived.size() <= kData.size() &&
                  kData.compare(0, arrived.size(), arrived) == 0;
    if (r.exit_status == 0) {
      EXPECT_TRUE(stopped_early ? prefix : SameBytes(want_, arrived))
          << SameBytes(want_, arrived).message();
      EXPECT_EQ(r.err, "");
      return;
    }
    ASSERT_EQ(r.exit_status, kDrainFailure) << r.err;
    EXPECT_TRUE(prefix) << "not some of the data: "
                        << SameBytes(want_, arrived).message();
    EXPECT_TRUE(r.err.starts_with("eagerdrain: ") && r.err.ends_with("\n") &&
                r.err.find('\n') == r.err.size() - 1)
        << "not one line of eagerdrain's: " << r.err;
  }

  // What reached the output after what it held before.
  std::string Arrived() {
    if (reader_.get() != -1) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = read(reader_.get(), buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      return got;
    }
    std::string file = ReadFile(dir_ / "out");
    EXPECT_TRUE(file.starts_with(before_)) << "what the file held is gone";
    return file.substr(std::min(file.size(), before_.size()));
  }

  bool drain_;
  TempDir dir_;
  std::optional<NamedPipe> fifo_;
  Fd stdin_;
  Fd peer_;
  std::string input_;
  std::string want_ = kData;
  std::string before_;
  Fd out_;
  Fd reader_;
  int flags_ = -1;
  off_t offset_ = -1;
};

#ifdef __SANITIZE_ADDRESS__
// A sanitizer's run-time makes calls of its own among the tool's, and at
// its exit: only calls that the tool makes too are failed.
constexpr bool kRunTimeCalls = true;
#else
constexpr bool kRunTimeCalls = false;
#endif

// The calls the tool made in a traced run, before its exit.
std::vector<Step> StepsOf(const std::string& trace) {
  std::vector<Step> steps;
  for (const ToolCall& c : ToolCalls(trace)) {
    const std::string& call = c.step.call;
    if (call != "exit_group" && call != "exit" &&
        (!kRunTimeCalls || kErrors.contains(call)))
      steps.push_back(c.step);
  }
  return steps;
}

class Fails : public SystemCalls,
              public ::testing::WithParamInterface<StepCase> {};

// Fails each call that command makes in an unfailed run, in turn.
void FailEachStep(const StepCase& c, bool drain) {
  std::vector<Step> steps;
  {
    Scene scene(c, drain);
    if (!scene.Made())
      GTEST_SKIP() << "this output cannot be made in " << scene.dir() << ": "
                   << std::strerror(errno);
    RunResult r = Spawn(scene.Traced("all"));
    scene.ExpectSound(r, false);
    ASSERT_EQ(r.err, "");
    steps = StepsOf(scene.Trace());
    ASSERT_FALSE(steps.empty()) << scene.Trace();
  }
  int runs = 0;
  for (const Step& step : steps) {
    auto known = kErrors.find(step.call);
    ASSERT_NE(known, kErrors.end())
        << "the tool calls " << step.call << ": list the errors it can give";
    std::vector<std::string> errors = known->second;
    errors.insert(errors.end(), std::begin(kTransient), std::end(kTransient));
    for (const std::string& error : errors) {
      SCOPED_TRACE(step.call + " #" + std::to_string(step.occurrence) +
                   " fails with " + error);
      Scene scene(c, drain);
      ASSERT_TRUE(scene.Made());
      RunOptions o = scene.Traced(step.call);
      FailStep(o, step, error);
      RunResult r = Spawn(o);
      // The run reached the step: strace marks the call it failed.
      ASSERT_NE(scene.Trace().find("(INJECTED)"), std::string::npos)
          << scene.Trace();
      // A look that would wait, a pipe that another copy is taking from,
      // and a take refused so: the bytes written are still in the input
      // too, and the next drain writes them again.
      scene.ExpectSound(r, step.call == "lseek",
                        drain && error == "EAGAIN" &&
                            (step.call == "read" || step.call == "recvfrom" ||
                             step.call == "preadv2" || step.call == "tee" ||
                             step.call == "pread64" || step.call == "flock" ||
                             step.call == "splice" || step.call == "lseek"));
      ++runs;
    }
  }
  std::printf("%zu steps, %d runs with one failed\n", steps.size(), runs);
}

// Each call eagerread makes, failed, leaves the run sound: see the top of
// this file. The case names the output; a Fifo case reads a FIFO.
TEST_P(Fails, Soundly) {
  FailEachStep(GetParam(), false);
}

// The same for eagerdrain, which makes the same copy with its own
// statuses.
TEST_P(Fails, DrainSoundly) {
  FailEachStep(GetParam(), true);
}

// eagerdrain alone reads standard input as -: eagerread takes - for a file
// of that name.
class StdinFails : public Fails {};

TEST_P(StdinFails, DrainSoundly) {
  FailEachStep(GetParam(), true);
}

const StepCase kStepCases[] = {
    {"File", From::kFile, Into::kFile, 0, kOffAPage},
    {"Append", From::kFile, Into::kFile, O_APPEND, kOffAPage},
    {"Direct", From::kFile, Into::kFile, O_DIRECT, kOffAPage},
    {"DirectPage", From::kFile, Into::kFile, O_DIRECT, kPage},
    {"AppendDirect", From::kFile, Into::kFile, O_APPEND | O_DIRECT, kOffAPage},
    {"AppendDirectPage", From::kFile, Into::kFile, O_APPEND | O_DIRECT, kPage},
    {"Pipe", From::kFile, Into::kPipe, 0, 0},
    {"Fifo", From::kFifo, Into::kFile, 0, kOffAPage},
    {"FifoAppendDirect", From::kFifo, Into::kFile, O_APPEND | O_DIRECT,
     kOffAPage},
};

const StepCase kStdinStepCases[] = {
    {"Stdin", From::kStdinFile, Into::kFile, 0, kOffAPage},
    {"StdinSocket", From::kStdinSocket, Into::kFile, 0, kOffAPage},
    {"StdinPipe", From::kStdinPipe, Into::kFile, 0, kOffAPage},
};

INSTANTIATE_TEST_SUITE_P(EachCall, Fails, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(EachCall, StdinFails,
                         ::testing::ValuesIn(kStdinStepCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace eagerread_test
