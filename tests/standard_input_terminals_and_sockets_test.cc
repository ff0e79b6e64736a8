// What of a terminal or a socket on standard input, whose bytes cannot be
// read again, and of the screen that the data and the messages share? A
// seqpacket socket's message is never cut; a terminal left blocking is
// opened anew, non-blocking, and never waits for a line, /dev/tty's line
// copied; and a message follows the data copied before it on every
// screen, a pipe or a terminal.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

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
      const std::string& slave = tty.slave_path();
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
