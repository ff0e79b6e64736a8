// How is a file on standard input read whose reads may wait? A FUSE
// server's or a trace pipe's, left blocking, is opened anew, and one made
// non-blocking read where it is; a file of procfs, debugfs or overlayfs is
// read where it lies once poll() finds it ready, a disk's file at the
// caller's offset, and each step of the polled read failed in turn is
// said or falls back to cat's read; and a file of /proc is copied from
// the caller's own snapshot, even where a reopen would be refused.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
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

// A regular file whose reads may wait, as a FUSE server's, a trace pipe's
// or /proc/kmsg's, is read where it lies, through the caller's own
// description, from the caller's offset, which moves past what was read:
// left blocking, what it has ready, then a read that would wait is ended
// by the timer; made non-blocking by the caller, the server refuses it.
TEST(Eagerdrain, StdinFileThatMayWait) {
  TempDir dir;
  std::optional<HeldWriteFs> fs;
  if (std::string why = MountServer(dir, fs); !why.empty())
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

// A trace pipe, which waits for events, never holds the drain: read
// where it lies, through the caller's description, poll finds nothing
// ready, left blocking or made non-blocking, and nothing is read.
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
    ExpectExit(r, "", 0);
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
  more.reserve(kMoreDescriptors);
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
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer's run-time reads /proc, and needs descriptors of its own.
    if (c.no_proc || c.max_files > 0)
      continue;
#endif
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

}  // namespace
}  // namespace eagerread_test
