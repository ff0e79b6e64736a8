// What does every kind of standard output get, and in what blocks? Every
// kind a caller can hand the tool, in one table, is given copies of sizes
// on both sides of the write block's boundaries: the first block
// (32 KiB), each doubling of it (after 2, 6 and 14 MiB) and the largest
// block (256 KiB). Writes start small and grow to the block each output
// takes, and no further; a pipe's block stays in the buffer; and an
// O_DIRECT file has only the copy's last write refused.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

// Where a copy goes, and where the test finds what arrived.
struct Output {
  Fd tool;  // the tool's standard output
  // Read by the test while the tool runs, until its end; a stream of
  // messages has none, and is read until the tool is done and it is empty.
  Fd drain;
  bool messages = false;
  // A file read back once the tool is done, and what it held before.
  std::string path;
  std::string before;
  size_t offset = 0;  // where the copy lands in it
  Fd keep;            // holds a memfd while the tool runs
  std::string skip;   // why this output cannot be made here
};

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

Fd Checked(int fd, const char* what) {
  if (fd == -1)
    Throw(what);
  return Fd(fd);
}

// A regular file opened with flags, holding before, placed at offset.
Output File(const TempDir& dir, int flags, const std::string& before,
            size_t offset) {
  Output o;
  o.path = dir / "out";
  o.before = before;
  o.offset = offset;
  WriteFile(o.path, before);
  o.tool = Fd(open(o.path.c_str(), O_WRONLY | O_CLOEXEC | flags));
  if (o.tool.get() == -1) {
    o.skip = std::string("cannot open it so: ") + std::strerror(errno);
    return o;
  }
  if (lseek(o.tool.get(), static_cast<off_t>(offset), SEEK_SET) == -1)
    Throw("lseek");
  return o;
}

Output Memfd(const TempDir& /*dir*/) {
  Output o;
  o.tool = Checked(memfd_create("eagerread-out", MFD_CLOEXEC), "memfd_create");
  o.keep = Checked(dup(o.tool.get()), "dup");
  o.path = "/proc/self/fd/" + std::to_string(o.keep.get());
  return o;
}

// A pipe of capacity bytes (0: the default) with status flags added to
// its writing end.
Output Pipe(int capacity, int flags) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1)
    Throw("pipe2");
  Output o;
  o.drain = Fd(ends[0]);
  o.tool = Fd(ends[1]);
  if (capacity > 0 && fcntl(o.tool.get(), F_SETPIPE_SZ, capacity) == -1)
    Throw("F_SETPIPE_SZ");
  if (fcntl(o.tool.get(), F_SETFL, fcntl(o.tool.get(), F_GETFL) | flags) == -1)
    Throw("F_SETFL");
  return o;
}

Output UnixSocket(int type) {
  Ends e = UnixSockets(type);
  Output o;
  o.tool = std::move(e.tool);
  o.drain = std::move(e.peer);
  o.messages = type == SOCK_DGRAM;
  return o;
}

Output Tcp(const TempDir& /*dir*/) {
  Ends e = TcpSockets();
  Output o;
  o.tool = std::move(e.tool);
  o.drain = std::move(e.peer);
  return o;
}

// UDP drops what its receiver has no room for, so the receiver is given
// room for the largest copy; only a privileged test may raise it so far.
Output Udp(const TempDir& /*dir*/) {
  constexpr int kRoom = 256 << 20;
  sockaddr_in at{};
  Output o;
  o.drain = BoundLoopback(SOCK_DGRAM, &at);
  o.messages = true;
  if (setsockopt(o.drain.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kRoom,
                 sizeof kRoom) == -1) {
    o.skip = "a receive buffer that holds every datagram needs root";
    return o;
  }
  o.tool = Checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
  if (connect(o.tool.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == -1)
    Throw("connect");
  return o;
}

// A raw pseudo-terminal slave, which passes every byte as it is, read at
// its master.
Output RawTerminal(const TempDir& /*dir*/) {
  Output o;
  o.drain =
      Checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
  char name[256];
  if (grantpt(o.drain.get()) == -1 || unlockpt(o.drain.get()) == -1 ||
      ptsname_r(o.drain.get(), name, sizeof name) != 0)
    Throw("ptsname_r");
  o.tool = Checked(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), name);
  termios t{};
  if (tcgetattr(o.tool.get(), &t) == -1)
    Throw("tcgetattr");
  cfmakeraw(&t);
  if (tcsetattr(o.tool.get(), TCSANOW, &t) == -1)
    Throw("tcsetattr");
  return o;
}

// Reads an output's drain on a thread of its own while the tool runs.
class Drainer {
 public:
  Drainer(int fd, bool messages)
      : thread_([this, fd, messages] { Run(fd, messages); }) {}
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() {
    if (thread_.joinable())
      Collect();
  }

  // Once the tool is done: what arrived.
  std::string Collect() {
    done_ = true;
    thread_.join();
    return got_;
  }

 private:
  void Run(int fd, bool messages) {
    // Large enough for any one message.
    std::vector<char> buf(size_t{1} << 20);
    for (int idle_ms = 0; idle_ms < kTimeLimitMs;) {
      // A stream of messages has no end: once the tool is done, all it sent
      // is queued, and what is left is read without waiting.
      bool done = messages && done_;
      pollfd p = {fd, POLLIN, 0};
      int ready = poll(&p, 1, done ? 0 : 10);
      if (ready == 0) {
        if (done)
          return;
        idle_ms += 10;
        continue;
      }
      ssize_t n = read(fd, buf.data(), buf.size());
      // A terminal's master reads EIO once its last slave has closed.
      if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN))
        return;
      if (n > 0) {
        got_.append(buf.data(), static_cast<size_t>(n));
        idle_ms = 0;
      }
    }
  }

  std::atomic<bool> done_{false};
  std::string got_;
  std::thread thread_;
};

// Runs o with out as its standard output, reading out's other end while
// it runs. Returns the run, and sets got to what arrived there.
RunResult RunInto(Output& out, RunOptions o, std::string& got) {
  o.stdout_fd = out.tool.get();
  Child child = Start(o);
  out.tool.Reset();
  std::optional<Drainer> drainer;
  if (out.drain.get() >= 0)
    drainer.emplace(out.drain.get(), out.messages);
  RunResult r = Finish(child);
  got = drainer ? drainer->Collect() : "";
  return r;
}

struct OutputCase {
  const char* name;
  Output (*make)(const TempDir& dir);
  // Where a copy cannot go, the tool must say so and fail.
  bool refuses = false;
};

const std::string kBefore = PatternBytes(5000, 11);

const OutputCase kOutputs[] = {
    {"file", [](const TempDir& d) { return File(d, O_TRUNC, "", 0); }},
    {"file-appended",
     [](const TempDir& d) {
       return File(d, O_APPEND, kBefore, kBefore.size());
     }},
    {"file-at-offset",
     [](const TempDir& d) { return File(d, 0, kBefore, 3000); }},
    {"file-direct", [](const TempDir& d) { return File(d, O_DIRECT, "", 0); }},
    {"file-sync", [](const TempDir& d) { return File(d, O_SYNC, "", 0); }},
    {"memfd", Memfd},
    {"pipe", [](const TempDir&) { return Pipe(0, 0); }},
    {"pipe-4k", [](const TempDir&) { return Pipe(4096, 0); }},
    {"pipe-16k", [](const TempDir&) { return Pipe(16384, 0); }},
    {"pipe-1m", [](const TempDir&) { return Pipe(1 << 20, 0); }},
    {"pipe-packets", [](const TempDir&) { return Pipe(0, O_DIRECT); }},
    {"pipe-nonblocking", [](const TempDir&) { return Pipe(0, O_NONBLOCK); }},
    {"unix-stream", [](const TempDir&) { return UnixSocket(SOCK_STREAM); }},
    {"unix-seqpacket",
     [](const TempDir&) { return UnixSocket(SOCK_SEQPACKET); }},
    {"unix-datagram", [](const TempDir&) { return UnixSocket(SOCK_DGRAM); }},
    {"tcp", Tcp},
    {"udp", Udp},
    {"raw-terminal", RawTerminal},
    {"dev-full",
     [](const TempDir&) {
       Output o;
       o.tool = Checked(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
       return o;
     },
     true},
    // Takes only 8-byte counts.
    {"eventfd",
     [](const TempDir&) {
       Output o;
       o.tool = Checked(eventfd(0, EFD_CLOEXEC), "eventfd");
       return o;
     },
     true},
};

const size_t kSizes[] = {
    0,
    1,
    kChunk + 1,
    (size_t{256} << 10) + 3,
    (size_t{3} << 20) + 5,
    (size_t{15} << 20) + 7,
};

TEST(Output, EveryKindGetsEveryByte) {
  TempDir dir;
  for (size_t size : kSizes) {
    const std::string data = PatternBytes(size, static_cast<unsigned>(size));
    WriteFile(dir / "in", data);
    for (const OutputCase& c : kOutputs) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) +
                   " bytes");
      Output out = c.make(dir);
      if (!out.skip.empty()) {
        std::printf("%s: skipped, %s\n", c.name, out.skip.c_str());
        continue;
      }
      std::string got;
      RunResult r = RunInto(out, Args({dir / "in"}), got);
      if (c.refuses && size > 0)
        ExpectExit(r, "", kFailure, kWriteFailed);
      else
        ExpectExit(r, "", 0);
      if (c.refuses)
        continue;
      if (!out.path.empty()) {
        std::string want = out.before.substr(0, out.offset) + data;
        if (want.size() < out.before.size())
          want += out.before.substr(want.size());
        EXPECT_TRUE(SameBytes(want, ReadFile(out.path)));
      } else {
        EXPECT_TRUE(SameBytes(data, got));
      }
    }
  }
}

struct PipeBlockCase {
  const char* name;
  int capacity;
  int flags;      // added to the pipe's writing end
  size_t size;    // the bytes copied
  size_t packet;  // > 0: read from a FIFO, this many at a time
};

// A pipe's block is half its capacity, and the buffer holds the largest
// block: a pipe raised to 1 MiB, copied into past the block's last
// doubling (after 30 MiB), must not outgrow it. A packet-mode pipe of
// one page keeps back what is short of a page, and reads shorter than a
// page must still find room for the next read beside it.
TEST(Output, PipeBlocksStayInTheBuffer) {
  const PipeBlockCase cases[] = {
      {"1-mib-past-the-last-doubling", 1 << 20, 0, (size_t{34} << 20) + 5, 0},
      {"4-kib-packets-from-short-reads", 4096, O_DIRECT, size_t{250} * 2000,
       2000},
  };
  for (const PipeBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = PatternBytes(c.size, 13);
    NamedPipe fifo(dir / "fifo");
    if (c.packet > 0) {
      fifo.OpenWriter();
      fifo.WritePackets(data, c.packet);
      fifo.CloseWriter();
    } else {
      WriteFile(dir / "in", data);
    }
    Output out = Pipe(c.capacity, c.flags);
    RunOptions o = Args({c.packet > 0 ? fifo.path() : dir / "in"});
    o.stdout_fd = out.tool.get();
    Child child = Start(o);
    out.tool.Reset();
    Drainer drainer(out.drain.get(), false);
    RunResult r = Finish(child);
    EXPECT_TRUE(SameBytes(data, drainer.Collect()));
    ExpectExit(r, "", 0);
  }
}

struct BlockCase {
  const char* name;
  size_t size;
  const char* output;  // a path opened for writing, or "" for a file
  size_t first;        // the size of the first write
  size_t largest;      // and of the largest
};

// A copy starts with small writes, so that one of a few hundred KiB
// touches no more of the buffer than it needs; a long one grows to the
// largest block that its output takes.
TEST_F(SystemCalls, BlockStartsSmallAndGrows) {
  constexpr size_t kFirst = size_t{32} << 10;
  const BlockCase cases[] = {
      {"300-kib-to-a-file", size_t{300} << 10, "", kFirst, kFirst},
      // The block reaches its largest after 14 MiB.
      {"16-mib-to-dev-null", size_t{16} << 20, "/dev/null", kFirst,
       size_t{256} << 10},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "data", PatternBytes(c.size));
    std::string output = *c.output != '\0' ? c.output : dir / "out";
    Fd out(open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
    o.argv.insert(o.argv.begin() + 1, {"-s", "0"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    std::vector<size_t> writes;
    std::istringstream lines(ReadFile(dir / "trace"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("write(1, "))
        writes.push_back(std::stoul(LastArgument(Arguments(line))));
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), c.first);
    EXPECT_EQ(*std::max_element(writes.begin(), writes.end()), c.largest);
  }
}

struct TopBlockCase {
  const char* output;  // a name of kOutputs, or "pipe-4k-packets"
  size_t size;         // long enough for the block to reach its largest
  size_t largest;
};

const OutputCase& OutputNamed(const std::string& name) {
  const OutputCase* c =
      std::find_if(std::begin(kOutputs), std::end(kOutputs),
                   [&](const OutputCase& o) { return name == o.name; });
  if (c == std::end(kOutputs))
    throw std::invalid_argument("no output " + name);
  return *c;
}

// Every kind of output grows its writes to the block it takes, and no
// further: half a pipe's capacity, within a page and 256 KiB; 256 KiB to a
// regular file; 128 KiB to a stream socket, unix or TCP; 32 KiB to
// anything else; and at least two pages where O_DIRECT keeps one back.
// Growing from 32 KiB, doubling after 64 writes (8 to TCP), a copy reaches
// 128 KiB after 6 MiB (768 KiB to TCP), 256 KiB after 14 MiB, and would
// reach 512 KiB after 30 MiB.
TEST_F(SystemCalls, EveryOutputGrowsToItsBlock) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  const TopBlockCase cases[] = {
      {"file", 16 * kMiB, 256 * kKiB},
      {"memfd", 16 * kMiB, 256 * kKiB},
      {"pipe", 2 * kMiB, 32 * kKiB},
      {"pipe-4k", kMiB, 4 * kKiB},
      {"pipe-16k", kMiB, 8 * kKiB},
      // Half its capacity would be 512 KiB, past the buffer: the block
      // stops at 256 KiB, which a copy passes after 30 MiB.
      {"pipe-1m", 40 * kMiB, 256 * kKiB},
      {"pipe-packets", 2 * kMiB, 32 * kKiB},
      {"pipe-4k-packets", kMiB, 8 * kKiB},
      {"unix-stream", 8 * kMiB, 128 * kKiB},
      {"unix-seqpacket", 8 * kMiB, 32 * kKiB},
      {"unix-datagram", 8 * kMiB, 32 * kKiB},
      {"tcp", 2 * kMiB, 128 * kKiB},
      {"udp", 8 * kMiB, 32 * kKiB},
      {"raw-terminal", 8 * kMiB, 32 * kKiB},
  };
  TempDir dir;
  for (const TopBlockCase& c : cases) {
    SCOPED_TRACE(c.output);
    WriteFile(dir / "in", PatternBytes(c.size));
    Output out = c.output == std::string("pipe-4k-packets")
                     ? Pipe(4096, O_DIRECT)
                     : OutputNamed(c.output).make(dir);
    if (!out.skip.empty()) {
      std::printf("%s: skipped, %s\n", c.output, out.skip.c_str());
      continue;
    }
    // seccomp stops the tool only at its writes, not at each of its
    // thousands of reads; it takes -f, which puts the PID before each line.
    RunOptions o = Traced(dir / "trace", "write", {dir / "in"});
    o.argv.insert(o.argv.begin() + 1, {"-f", "--seccomp-bpf", "-s", "0"});
    std::string got;
    ExpectExit(RunInto(out, o, got), "", 0);
    if (out.drain.get() >= 0) {
      EXPECT_EQ(got.size(), c.size);
    }
    size_t largest = 0;
    std::istringstream lines(ReadFile(dir / "trace"));
    for (std::string line; std::getline(lines, line);) {
      // strace pads the PID to a width of its own.
      line.erase(0, line.find_first_not_of("0123456789 "));
      if (line.starts_with("write(1, "))
        largest = std::max<size_t>(largest,
                                   std::stoul(LastArgument(Arguments(line))));
    }
    EXPECT_EQ(largest, c.largest);
  }
}

// Short reads leave the buffer off a page when it fills; what is past the
// last whole page waits for the next write, so that every write but the
// last of the copy is whole pages and goes direct. The copy is larger
// than the largest block, so the buffer fills at every block size.
TEST_F(SystemCalls, DirectOffForLastWriteOnly) {
  constexpr size_t kPacket = 4000;
  // Fewer than the FIFO holds, and not a whole number of pages in all.
  constexpr size_t kPackets = 255;
  TempDir dir;
  std::string data = PatternBytes(kPackets * kPacket);
  NamedPipe fifo(dir / "fifo");
  fifo.OpenWriter();
  fifo.WritePackets(data, kPacket);
  fifo.CloseWriter();
  Fd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC,
              0644));
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "write", {fifo.path()});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(data, ReadFile(dir / "out")));

  std::string trace = ReadFile(dir / "trace");
  int refused = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("write(1, ") &&
        line.find("= -1 EINVAL") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(refused, 1) << trace;
}

}  // namespace
}  // namespace eagerread_test
