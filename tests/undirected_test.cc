// What O_DIRECT refuses, made without it: every byte arrives, and the
// description the caller shares keeps its flags, its offset and its lease,
// however its siblings toggle it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "fuse.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {
namespace {

struct DirectCase {
  const char* name;
  const char* input;  // "file" or "fifo"
  size_t size;
  size_t packet;  // > 0: the FIFO is fed in packets, and read one at a time
  bool writer_stays;
  bool append;
  size_t already;  // bytes already in the output
};

// An O_DIRECT write must be whole blocks at a whole-block offset; cat and
// dd copy into such a file. Sizes that end off a block, short reads in the
// middle of a copy and the message must all get there, and the caller's
// description keep O_DIRECT, with its offset at the end of the copy.
TEST(Output, DirectIoGetsEveryByte) {
  const DirectCase cases[] = {
      {"whole-blocks", "file", 12 * kChunk, 0, false, false, 0},
      {"one-past-a-block", "file", kChunk + 1, 0, false, false, 0},
      {"one-past-the-buffer", "file", 8 * kChunk + 1, 0, false, false, 0},
      {"large-off-a-block", "file", (1 << 20) + 3, 0, false, false, 0},
      {"fifo-writer-stays", "fifo", 2 * kChunk, 0, true, false, 0},
      {"fifo-short-reads", "fifo", 40000, 1000, false, false, 0},
      {"appended-off-a-block", "file", 8 * kChunk + 1, 0, false, true, 100},
      {"appended-large", "file", size_t{2} << 20, 0, false, true, 1000},
      {"appended-to-empty", "file", kChunk + 1, 0, false, true, 0},
  };
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(c.size, 3);
    std::string before = PatternBytes(c.already, 4);
    WriteFile(dir / "file", data);
    WriteFile(dir / "out", before);
    NamedPipe fifo(dir / "fifo");
    fifo.OpenWriter();
    if (c.packet > 0)
      fifo.WritePackets(data, c.packet);
    else if (c.input == std::string("fifo"))
      fifo.Write(data);
    if (!c.writer_stays)
      fifo.CloseWriter();
    int append = c.append ? O_APPEND : 0;
    Fd out(
        open((dir / "out").c_str(), O_WRONLY | append | O_DIRECT | O_CLOEXEC));
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Args({dir / c.input});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.writer_stays ? kFailure : 0);
    std::string want = before;
    want += data;
    if (c.writer_stays)
      want += kWouldBlock;
    EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
    EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    // Where any writer leaves the offset: after the last byte written.
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));

    // eagerdrain, into the same output after that: the data again, and no
    // message where the writer stays. A FIFO whose writer has gone can be
    // fed no more.
    if (c.input == std::string("fifo") && !c.writer_stays)
      continue;
    if (c.input == std::string("fifo"))
      fifo.Write(data);
    o = DrainArgs({dir / c.input});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    want += data;
    EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
    EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
  }
}

// Opens path for writing with O_DIRECT after the bytes it holds, off a
// block: appended to, or at a shared offset placed there.
Fd OpenDirectAfter(const std::string& path, bool append) {
  Fd fd(open(path.c_str(),
             O_WRONLY | (append ? O_APPEND : 0) | O_DIRECT | O_CLOEXEC));
  if (fd.get() != -1 && !append)
    lseek(fd.get(), 0, SEEK_END);
  return fd;
}

// A device whose logical blocks are a page takes only whole pages, and,
// on kernels before 6.0 or where its DMA needs it, only from memory
// aligned to a page: every write of the copy but its last, which ends off
// a block, goes direct, from the page-aligned buffer. A loop device of
// 4096-byte blocks over a file in the test's folder stands for such a
// drive, written raw; strace shows each write's buffer by its address.
TEST_F(SystemCalls, DirectIoOnPageSizedBlocks) {
  constexpr unsigned int kPageBlock = 4096;
  TempDir dir;
  std::string data = PatternBytes(3 * kChunk + 100);
  WriteFile(dir / "data", data);
  WriteFile(dir / "image", std::string(16 * kChunk, '\0'));
  LoopDevice loop(dir / "image", kPageBlock);
  if (!loop.Made())
    GTEST_SKIP() << "no loop device can be made here: " << std::strerror(errno);
  Fd out(open(loop.path().c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  ASSERT_NE(out.get(), -1) << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
  o.argv.insert(o.argv.begin() + 1, {"-e", "raw=write"});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
  EXPECT_TRUE(SameBytes(data, ReadFile(loop.path()).substr(0, data.size())));
  // The pages, direct; the last 100 bytes, refused and then made without.
  std::string trace = ReadFile(dir / "trace");
  const std::string write_out = "write(0x1, ";
  EXPECT_EQ(CountLines(trace, write_out), 3) << trace;
  EXPECT_EQ(trace.find("= -1 EINVAL"), trace.rfind("= -1 EINVAL")) << trace;
  EXPECT_NE(trace.find("= 0x3000\n"), std::string::npos) << trace;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(write_out)) {
      unsigned long long address =
          std::stoull(line.substr(write_out.size()), nullptr, 16);
      EXPECT_EQ(address % kPageBlock, 0U) << line;
    }
  }
}

struct AfterMessageCase {
  const char* name;
  bool append;
  bool first;    // a byte is copied before the message
  size_t after;  // how much is copied after the message
  // A call that tells where the output stands, failed: every byte still
  // arrives, and the writes after it may be refused.
  const char* untold;
};

// How many lines of trace start with start and end with end.
int CountCalls(const std::string& trace, const std::string& start,
               const std::string& end) {
  int n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    n += line.starts_with(start) && line.ends_with(end) ? 1 : 0;
  return n;
}

// A message in the same file as the data leaves an O_DIRECT output off a
// page: the write of the stream's part before it is refused, and the
// write after it brings the file back to a page without trying O_DIRECT,
// so that every write after those goes direct again. Where less than the
// rest of the page follows, all of it waits for the last write. Where
// where the output stands cannot be told, every byte still arrives.
TEST_F(SystemCalls, DirectOutputBackOnAPageAfterAMessage) {
  const AfterMessageCase cases[] = {
      {"written", false, true, 1 << 20, nullptr},
      {"appended", true, true, 1 << 20, nullptr},
      {"message-first", false, false, 1 << 20, nullptr},
      {"written-less-than-a-page", false, true, 10, nullptr},
      {"appended-less-than-a-page", true, true, 10, nullptr},
      {"offset-untold", false, true, 1 << 20, "lseek"},
      {"end-untold", true, true, 1 << 20, "fstat"},
  };
  for (const AfterMessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "one", "x");
    std::string after = PatternBytes(c.after, 12);
    WriteFile(dir / "after", after);
    WriteFile(dir / "out", "");
    Fd out = OpenDirectAfter(dir / "out", c.append);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    int flags = fcntl(out.get(), F_GETFL);
    std::vector<std::string> names = {"missing", "after"};
    if (c.first)
      names.insert(names.begin(), "one");
    RunOptions o = Traced(dir / "trace", "write,fcntl,lseek,fstat,newfstatat",
                          names, EagerdrainPath());
    o.cwd = dir.path();
    o.stdout_fd = out.get();
    o.before_exec = [] { return dup2(STDOUT_FILENO, STDERR_FILENO) != -1; };
    if (c.untold != nullptr) {
      Spawn(o);
      // The look at standard output after the message: an appended one's
      // second fstat, the first being at the start.
      Step step = c.append ? FindStep(ReadFile(dir / "trace"),
                                      {"fstat(1, ", "newfstatat(1, "}, 2)
                           : FindStep(ReadFile(dir / "trace"), {"lseek(1, "});
      ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
      ASSERT_EQ(step.call.find(c.untold) != std::string::npos, true)
          << step.call;
      ASSERT_EQ(ftruncate(out.get(), 0), 0);
      ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
      InjectError(o, step, "EIO");
    }
    RunResult r = Spawn(o);
    EXPECT_EQ(r.exit_status, kDrainFailure);
    EXPECT_TRUE(SameBytes(std::string(c.first ? "x" : "") +
                              "eagerdrain: missing: No such file or "
                              "directory\n" +
                              after,
                          ReadFile(dir / "out")));
    EXPECT_EQ(fcntl(out.get(), F_GETFL), flags);
    std::string trace = ReadFile(dir / "trace");
    if (c.untold != nullptr) {
      EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
      continue;
    }
    // The part before the message, and the last.
    EXPECT_LE(CountCalls(trace, "write(1, ", "= -1 EINVAL (Invalid argument)"),
              2)
        << trace;
    // At most the four refused writes, the message's among them, toggled.
    EXPECT_LE(CountLines(trace, "fcntl(1, F_SETFL") +
                  CountLines(trace, "fcntl(2, F_SETFL"),
              8)
        << trace;
  }
}

struct OffAPageCase {
  const char* name;
  // The output is in an ext4 file system of the test's own, on a loop
  // device; else in the test's folder.
  bool ext4;
  bool append;
};

// Where the output of a case is: the test's folder, or an ext4 file system
// mounted at dir/fs in the test's own mounts, on a loop device over an
// image in dir; why() says why not where it cannot be made.
class OutputPlace {
 public:
  OutputPlace(const TempDir& dir, bool ext4, bool private_mounts)
      : path_(dir.path()) {
    if (!ext4)
      return;
    if (!private_mounts) {
      why_ = "mounts of its own need root";
      return;
    }
    const std::string image = dir / "image";
    {
      Fd made(open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      EXPECT_EQ(ftruncate(made.get(), off_t{16} << 20), 0);
    }
    RunOptions mkfs;
    mkfs.program = "/bin/sh";
    mkfs.argv = {"sh", "-c", "mkfs.ext4 -q -F -b 4096 \"$0\"", image};
    mkfs.env = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"};
    RunResult r = Spawn(mkfs);
    if (r.exit_status != 0) {
      why_ = "no ext4 image can be made here: " + r.err;
      return;
    }
    loop_.emplace(image, 512);
    if (!loop_->Made()) {
      why_ = std::string("no loop device can be made here: ") +
             std::strerror(errno);
      return;
    }
    EXPECT_EQ(mkdir((dir / "fs").c_str(), 0755), 0);
    try {
      mount_.emplace(loop_->path(), dir / "fs", "ext4", 0);
    } catch (const std::exception& e) {
      why_ = std::string("no ext4 can be mounted here: ") + e.what();
      return;
    }
    path_ = dir / "fs";
  }

  // Empty where it was made, else why not.
  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::string why_;
  std::optional<LoopDevice> loop_;
  std::optional<Mount> mount_;
};

// An O_DIRECT output that starts 100 bytes into a page has where it
// stands asked before its first write, which goes to the page's end
// without O_DIRECT at once; every write after it is direct, but the last,
// which ends off a block. Of a copy of 3 MiB, then, at most two writes are
// refused, and at most two toggle O_DIRECT, rather than every block of
// it. Every byte arrives, and the caller keeps its flags and offset.
TEST_F(SystemCalls, DirectOutputOffAPageRefusesAtMostTwoWrites) {
  const OffAPageCase cases[] = {
      {"test-folder-shared-offset", false, false},
      {"test-folder-appended", false, true},
      {"ext4-shared-offset", true, false},
      {"ext4-appended", true, true},
  };
  const std::string before(100, 'x');
  const std::string data = PatternBytes((size_t{3} << 20) + 100, 13);
  // Each mount is the test's own, and gone when it ends.
  bool private_mounts = geteuid() == 0 && PrivateMounts();
  std::string skipped;
  int ran = 0;
  for (const OffAPageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OutputPlace place(dir, c.ext4, private_mounts);
    if (!place.why().empty()) {
      skipped += std::string(c.name) + ": " + place.why() + "; ";
      continue;
    }
    WriteFile(dir / "data", data);
    WriteFile(place / "out", before);
    Fd out = OpenDirectAfter(place / "out", c.append);
    if (out.get() == -1) {
      skipped += std::string(c.name) + ": no O_DIRECT in " + (place / "") +
                 ": " + std::strerror(errno) + "; ";
      continue;
    }
    int flags = fcntl(out.get(), F_GETFL);
    RunOptions o = Traced(dir / "trace", "write,fcntl", {dir / "data"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    std::string trace = ReadFile(dir / "trace");
    EXPECT_LE(CountCalls(trace, "write(", "= -1 EINVAL (Invalid argument)"), 2)
        << trace;
    // An appended output takes what O_DIRECT refuses through a
    // description of its own, and never toggles it.
    EXPECT_LE(CountLines(trace, "fcntl(1, F_SETFL"), c.append ? 0 : 4) << trace;
    EXPECT_TRUE(SameBytes(before + data, ReadFile(place / "out")));
    EXPECT_EQ(fcntl(out.get(), F_GETFL), flags);
    EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR),
              static_cast<off_t>(before.size() + data.size()));
    ++ran;
  }
  if (!skipped.empty())
    std::printf("skipped: %s\n", skipped.c_str());
  if (ran == 0)
    GTEST_SKIP() << skipped;
}

struct StderrCase {
  const char* name;
  bool full_output;  // standard output is /dev/full; else it is the input
  std::string err;
};

// A message refused by an O_DIRECT standard error gets there too, made
// without O_DIRECT on standard error's own description, whatever standard
// output is: here the input that is its own appended O_DIRECT output, and
// /dev/full, which takes no O_DIRECT. The message goes to standard error
// alone, never into standard output's file.
TEST(OutputFault, DirectStderrGetsTheMessage) {
  const StderrCase cases[] = {
      {"input-is-output", false, kInputIsOutput},
      {"output-full", true, kWriteFailed},
  };
  for (const StderrCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = "the file's own content\n";
    WriteFile(dir / "file", content);
    WriteFile(dir / "err", "");
    Fd out = c.full_output ? Fd(open("/dev/full", O_WRONLY | O_CLOEXEC))
                           : OpenDirectAfter(dir / "file", true);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    const std::string err = dir / "err";
    RunOptions o = Args({dir / "file"});
    o.stdout_fd = out.get();
    o.before_exec = [&err] {
      int fd = open(err.c_str(), O_WRONLY | O_DIRECT);
      return fd != -1 && dup2(fd, STDERR_FILENO) != -1 && close(fd) == 0;
    };
    ExpectExit(Spawn(o), "", kFailure);
    EXPECT_EQ(ReadFile(dir / "err"), c.err);
    EXPECT_EQ(ReadFile(dir / "file"), content);
  }
}

// A caller may hold a write lease on its output, to learn when another
// process opens the file. Any open breaks it, even one that fails: the
// holder is sent SIGIO, and loses the lease. A copy whose end O_DIRECT
// refuses must leave both alone.
TEST(Output, LeaseOnOutputIsKept) {
  TempDir dir;
  const std::string before(100, 'x');
  std::string data = PatternBytes(kChunk + 1, 8);
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  sigset_t io;
  sigset_t old;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &io, &old), 0);
  ASSERT_EQ(fcntl(out.get(), F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  RunOptions o = Args({dir / "data"});
  o.stdout_fd = out.get();
  RunResult r = Spawn(o);
  int lease = fcntl(out.get(), F_GETLEASE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool signalled = sigismember(&pending, SIGIO) == 1;
  // Let go of the lease before the file is read back, which would break it.
  ASSERT_EQ(fcntl(out.get(), F_SETLEASE, F_UNLCK), 0);
  if (signalled) {
    const timespec now = {0, 0};
    sigtimedwait(&io, nullptr, &now);
  }
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
  ExpectExit(r, "", 0);
  EXPECT_EQ(lease, F_WRLCK);
  EXPECT_FALSE(signalled);
  EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR),
            static_cast<off_t>(before.size() + data.size()));
}

// What another process sharing the description does to its flags, in a
// loop, while the copies run.
enum class Sibling {
  // What the tool itself does for a refused write: take O_DIRECT off if
  // it is on, then put it back onto the flags as they are now.
  kTogglesDirect,
  // What a parent does to set a flag of its own, in the usual way.
  kSetsNonBlocking,
};

// Runs the sibling's loop in a child until stop is set.
pid_t StartSibling(int fd, Sibling sibling, const volatile int* stop) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  while (*stop == 0) {
    int flags = fcntl(fd, F_GETFL);
    if (sibling == Sibling::kSetsNonBlocking) {
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if ((flags & O_DIRECT) != 0) {
      fcntl(fd, F_SETFL, flags & ~O_DIRECT);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT);
    }
  }
  _exit(0);
}

struct SharedCase {
  const char* name;
  bool append;
  Sibling sibling;
};

// Copies that share one O_DIRECT description with other processes, each
// writing off a block. An appended file must keep its flags as the others
// set them; at a shared offset the copies take O_DIRECT off and put it
// back around each other's writes, and must not take a moment of another's
// for a real refusal. The races need repeats to show.
TEST(Output, SharedDirectIoLosesNothing) {
  constexpr int kRounds = 10;
  constexpr int kCopies = 3;
  constexpr size_t kSize = size_t{2} << 20;
  const SharedCase cases[] = {
      {"appended-sibling-toggles", true, Sibling::kTogglesDirect},
      {"appended-parent-sets-its-flag", true, Sibling::kSetsNonBlocking},
      {"shared-offset-sibling-toggles", false, Sibling::kTogglesDirect},
  };
  TempDir dir;
  // Each copy's bytes carry its number in their top two bits, so that it
  // can be picked out of the interleaved output.
  std::string inputs[kCopies];
  for (int i = 0; i < kCopies; ++i) {
    std::string pattern = PatternBytes(kSize, static_cast<unsigned>(i));
    inputs[i].resize(kSize);
    std::transform(
        pattern.begin(), pattern.end(), inputs[i].begin(),
        [i](char c) { return static_cast<char>((c & 0x3F) | (i << 6)); });
    WriteFile(dir / std::to_string(i), inputs[i]);
  }
  const std::string before(100, static_cast<char>(0xC0));
  // Shared with the sibling, which stops once it is set. An anonymous
  // mapping takes no descriptor: -1 is what mmap() asks for there.
  auto* stop = static_cast<volatile int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
           // cppcheck-suppress invalidFunctionArg
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const SharedCase& c : cases) {
    // Each case stops at its first failing round.
    const int failures_before = result.total_part_count();
    for (int round = 0;
         round < kRounds && result.total_part_count() == failures_before;
         ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      WriteFile(dir / "out", before);
      Fd out = OpenDirectAfter(dir / "out", c.append);
      if (out.get() == -1)
        GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                     << std::strerror(errno);
      *stop = 0;
      pid_t sibling = StartSibling(out.get(), c.sibling, stop);
      ASSERT_GT(sibling, 0) << std::strerror(errno);
      Child children[kCopies];
      for (int i = 0; i < kCopies; ++i) {
        RunOptions o = Args({dir / std::to_string(i)});
        o.stdout_fd = out.get();
        children[i] = Start(o);
      }
      RunResult results[kCopies];
      for (int i = 0; i < kCopies; ++i)
        results[i] = Finish(children[i]);
      *stop = 1;
      ASSERT_EQ(waitpid(sibling, nullptr, 0), sibling);
      for (const RunResult& r : results)
        ExpectExit(r, "", 0);
      std::string got = ReadFile(dir / "out");
      ASSERT_EQ(got.substr(0, before.size()), before);
      std::string picked[kCopies];
      for (size_t at = before.size(); at < got.size(); ++at) {
        int copy = (static_cast<unsigned char>(got[at]) >> 6) % kCopies;
        picked[copy] += got[at];
      }
      for (int i = 0; i < kCopies; ++i)
        EXPECT_TRUE(SameBytes(inputs[i], picked[i])) << "copy " << i;
      EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    }
  }
  munmap(const_cast<int*>(stop), sizeof(int));
}

// Only a description that is standard output's own file takes its
// writes: where /proc/self/fd/1 leads to another file, as in a mount
// namespace with another folder mounted there, the copy goes to standard
// output all the same.
TEST(Output, OwnDescriptionOnlyOfItsOwnFile) {
  TempDir dir;
  const std::string before(100, 'x');
  std::string data = PatternBytes(kChunk + 1, 7);
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  WriteFile(dir / "elsewhere/1", "");
  Fd out(
      open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_DIRECT | O_CLOEXEC));
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  if (geteuid() != 0)
    GTEST_SKIP() << "mounts of its own need root";
  const std::string elsewhere = dir / "elsewhere";
  RunOptions o = Args({dir / "data"});
  o.stdout_fd = out.get();
  // /proc/self is the tool once the child has exec'd it.
  o.before_exec = [&elsewhere] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(elsewhere.c_str(), "/proc/self/fd", nullptr, MS_BIND,
                 nullptr) == 0;
  };
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  EXPECT_EQ(ReadFile(dir / "elsewhere/1"), "");
}

// eagerread copying dir/data into out, traced, with strace sending signal
// as the nth write is made.
RunOptions SignalAtWrite(const TempDir& dir, int signal, int nth,
                         const Fd& out) {
  RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=" + std::to_string(signal) +
                           ":when=" + std::to_string(nth)});
  o.stdout_fd = out.get();
  return o;
}

// The signal that ended a traced run: strace ends itself by the signal
// that ended the tool, or, for one that its own C library keeps, exits
// with 128 and its number.
int EndingSignal(const RunResult& r) {
  return r.signal != 0 ? r.signal : r.exit_status - 128;
}

// A signal that arrives while O_DIRECT is off for a write it refuses ends
// the tool only once O_DIRECT is back: the caller's description outlives
// the tool. strace sends it as the undirected write is made. 32 to 34
// are the real-time signals that C libraries keep for themselves, and
// that sigfillset() leaves out; 34 is what a shell's kill -RTMIN sends.
TEST_F(SystemCalls, SignalWaitsForDirectBack) {
  TempDir dir;
  const std::string before(100, 'x');
  // Written at a shared offset 100 bytes into a page, the first write, to
  // the page's end, is made without O_DIRECT at once; the second, of the
  // last 200 bytes, is refused, and the third made without O_DIRECT.
  WriteFile(dir / "data", PatternBytes(kChunk + 100));
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", false);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  // SIGXFSZ dumps core by default; none is wanted in the test's folder.
  const rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  const int undirected[] = {1, 3};
  const int signals[] = {SIGTERM, SIGINT, SIGXFSZ, 32, 33, 34};
  for (int nth : undirected) {
    for (int signal : signals) {
      SCOPED_TRACE("write " + std::to_string(nth) + ", signal " +
                   std::to_string(signal));
      // Each run starts off a page again.
      WriteFile(dir / "out", before);
      ASSERT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      EXPECT_EQ(EndingSignal(Spawn(SignalAtWrite(dir, signal, nth, out))),
                signal);
      EXPECT_NE(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
      ASSERT_EQ(fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_DIRECT),
                0);
    }
  }
}

// The first call of the tool's own in trace whose line starts with start
// after the write through its own description, a write to neither
// standard output nor standard error; one of occurrence 0 where there is
// none.
Step AfterOwnWrite(const std::string& trace, const std::string& start) {
  bool written = false;
  for (const ToolCall& c : ToolCalls(trace)) {
    if (written && c.line.starts_with(start))
      return c.step;
    written = written ||
              (c.step.call == "write" && !c.line.starts_with("write(1, ") &&
               !c.line.starts_with("write(2, "));
  }
  return {};
}

// An appended file takes what O_DIRECT refuses through a description of
// the tool's own, and then moves the caller's offset to the end of what
// it wrote: a signal that arrives between that write and the seek ends
// the tool only once the offset is there. The output starts 100 bytes
// into its page, so that its first write, to the page's end, goes through
// the own description at once. strace sends the signal as the signals are
// held after that write, where it would end the tool before the seek were
// it let through, and as the seek is made.
TEST_F(SystemCalls, SignalWaitsForTheOffset) {
  const std::string before(100, 'x');
  std::string data = PatternBytes(kChunk + 100);
  const char* const sent_at[] = {"rt_sigprocmask(SIG_BLOCK", "lseek(1, "};
  const int signals[] = {SIGTERM, 34};
  for (const char* at : sent_at) {
    for (int signal : signals) {
      SCOPED_TRACE(std::string(at) + ", signal " + std::to_string(signal));
      TempDir dir;
      WriteFile(dir / "data", data);
      WriteFile(dir / "out", before);
      Fd out = OpenDirectAfter(dir / "out", true);
      if (out.get() == -1)
        GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                     << std::strerror(errno);
      RunOptions o = Traced(dir / "trace", "all", {dir / "data"});
      o.stdout_fd = out.get();
      ExpectExit(Spawn(o), "", 0);
      Step step = AfterOwnWrite(ReadFile(dir / "trace"), at);
      ASSERT_GT(step.occurrence, 0) << ReadFile(dir / "trace");
      WriteFile(dir / "out", before);
      ASSERT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      o.argv.insert(
          o.argv.begin() + 1,
          {"-e", "inject=" + step.call + ":signal=" + std::to_string(signal) +
                     ":when=" + std::to_string(step.occurrence)});
      EXPECT_EQ(EndingSignal(Spawn(o)), signal);
      // The own write took the data to the page's end, and the offset is
      // after it.
      std::string want = before + data.substr(0, kChunk - before.size());
      EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
      EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
    }
  }
}

// Copies that share one appended O_DIRECT description each write what it
// refuses through a description of their own, then move the shared
// offset: to the file's end, where an appending writer leaves it, not to
// where their own write ended. The first is held at that move while two
// more copy, and the offset still ends at the file's size.
TEST_F(SystemCalls, SiblingsLeaveTheOffsetAtTheEnd) {
  constexpr char kHold[] = "2000000";
  constexpr int kCopies = 3;
  const std::string before(100, 'x');
  TempDir dir;
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  std::string want = before;
  for (int i = 0; i < kCopies; ++i) {
    std::string data = PatternBytes(100, static_cast<unsigned>(i));
    WriteFile(dir / std::to_string(i), data);
    want += data;
  }
  RunOptions first = Traced(dir / "trace", "fcntl,write,lseek", {dir / "0"});
  first.stdout_fd = out.get();
  Child held = StartHeldAt(first, dir / "trace", {"lseek", 1}, kHold);
  ASSERT_NE(held.pid, -1) << ReadFile(dir / "trace");
  for (int i = 1; i < kCopies; ++i) {
    RunOptions o = Args({dir / std::to_string(i)});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
  }
  ASSERT_TRUE(StillHeldAt(dir / "trace", {"lseek", 1}))
      << "the others took longer than the hold: " << ReadFile(dir / "trace");
  ExpectExit(Finish(held), "", 0);
  EXPECT_TRUE(SameBytes(want, ReadFile(dir / "out")));
  EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(want.size()));
}

// A write through the own description that waits, on a slow or hung file
// system, is interrupted by a signal as any writer's is: the tool ends by
// it, with what arrived a prefix of the data and the caller's flags as
// they were. The file system takes the whole pages through the caller's
// O_DIRECT description, and holds the last 100 bytes' write until the
// kernel asks for it to be interrupted, which it does for a signal only
// where the signal is not held.
TEST(OutputFault, SignalEndsAWriteThatWaits) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root";
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::string data = PatternBytes(2 * kChunk + 100);
  for (int signal : signals) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    TempDir dir;
    WriteFile(dir / "data", data);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    HeldWriteFs fs(dir / "mnt");
    if (!fs.Made())
      GTEST_SKIP() << "no FUSE file system can be mounted here: "
                   << std::strerror(errno);
    Fd out(open(fs.file().c_str(), O_WRONLY | O_APPEND | O_DIRECT | O_CLOEXEC));
    ASSERT_NE(out.get(), -1) << std::strerror(errno);
    int flags = fcntl(out.get(), F_GETFL);
    RunOptions o = Args({dir / "data"});
    o.stdout_fd = out.get();
    Child child = Start(o);
    ASSERT_TRUE(fs.WaitHeld(kTimeLimitMs));
    ASSERT_EQ(kill(child.pid, signal), 0);
    RunResult r = Finish(child);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, signal);
    EXPECT_TRUE(SameBytes(data.substr(0, 2 * kChunk), fs.Data()));
    EXPECT_EQ(fcntl(out.get(), F_GETFL), flags);
  }
}

struct HoldCase {
  const char* name;
  // Non-empty: strace fails the fail_nth call of the tool's whose line
  // starts with fail, with EINVAL, as an unfailed copy numbers them.
  const char* fail;
  const char* at;  // the call, and which of those lines, looked in at
  int fail_nth;
  int at_nth;
  bool append;    // the own description's way; else the toggle's
  bool all_held;  // every signal held; else the caller's own mask
};

// Signals are held only where one could end the tool with the caller's
// description not as it was: from taking O_DIRECT off to putting it back,
// and from the own description's write to the seek of the shared offset.
// The own write itself, which may wait on a slow file for as long as it
// likes, and the start of each try of the toggle, may be interrupted.
// The output starts 100 bytes into its page: its first write, to the
// page's end, is made without O_DIRECT at once, the second, of the last
// 200 bytes, is refused, and the third made without O_DIRECT after that
// refusal. The caller holds SIGUSR2, so that its mask is told from none;
// strace holds the tool at a call, and its mask is read from /proc.
TEST_F(SystemCalls, SignalsHeldPerWindow) {
  const HoldCase cases[] = {
      {"own-write", "", "write(", 0, 1, true, false},
      {"own-write-after-a-refusal", "", "write(", 0, 3, true, false},
      {"own-seek", "", "lseek(", 0, 1, true, true},
      {"own-seek-after-failed-hold", "rt_sigprocmask(SIG_BLOCK", "lseek(", 1, 1,
       true, false},
      {"own-exit-after-failed-hold", "rt_sigprocmask(SIG_BLOCK", "exit_group(",
       1, 1, true, false},
      {"toggled-write", "", "write(", 0, 1, false, true},
      {"toggled-write-after-a-refusal", "", "write(", 0, 3, false, true},
      {"toggled-second-try", "write(", "fcntl(1, F_GETFL", 1, 4, false, false},
  };
  constexpr uint64_t kCallerMask = uint64_t{1} << (SIGUSR2 - 1);
  // The kernel never holds SIGKILL and SIGSTOP.
  constexpr uint64_t kAllHeld =
      ~((uint64_t{1} << (SIGKILL - 1)) | (uint64_t{1} << (SIGSTOP - 1)));
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before(100, 'x');
    WriteFile(dir / "data", PatternBytes(kChunk + 100));
    WriteFile(dir / "out", before);
    Fd out = OpenDirectAfter(dir / "out", c.append);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "all", {dir / "data"});
    o.stdout_fd = out.get();
    o.before_exec = [] {
      sigset_t usr2;
      return sigemptyset(&usr2) == 0 && sigaddset(&usr2, SIGUSR2) == 0 &&
             sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0;
    };
    auto StepIn = [&](const char* start, int nth) {
      Spawn(o);
      Step step = FindStep(ReadFile(dir / "trace"), {start}, nth);
      WriteFile(dir / "out", before);
      EXPECT_EQ(lseek(out.get(), 0, SEEK_END),
                static_cast<off_t>(before.size()));
      return step;
    };
    if (*c.fail != '\0') {
      Step fail = StepIn(c.fail, c.fail_nth);
      ASSERT_GT(fail.occurrence, 0) << ReadFile(dir / "trace");
      InjectError(o, fail, "EINVAL");
    }
    Step at = StepIn(c.at, c.at_nth);
    ASSERT_GT(at.occurrence, 0) << ReadFile(dir / "trace");
    std::string mask = HeldSignalsAt(o, dir / "trace", at);
    ASSERT_FALSE(mask.empty()) << ReadFile(dir / "trace");
    EXPECT_EQ(std::stoull(mask, nullptr, 16),
              c.all_held ? kAllHeld : kCallerMask)
        << mask;
  }
}

// A copy of size bytes into an O_DIRECT file, written at a shared offset
// 100 bytes in, so that its first write, to the page's end, is made
// without O_DIRECT at once, taking it off for the write. It runs once
// traced and unfailed, to find a step of it; the file is then as it was,
// for a run in which strace fails that step.
class RefusedCopy {
 public:
  explicit RefusedCopy(size_t size) {
    WriteFile(dir_ / "data", PatternBytes(size));
    WriteFile(dir_ / "out", before_);
    out_ = OpenDirectAfter(dir_ / "out", false);
  }

  bool Made() const { return out_.get() != -1; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& before() const { return before_; }
  int out() const { return out_.get(); }

  // The tool, or program, copying into the file, traced.
  RunOptions Options(const std::string& program = EagerreadPath()) const {
    RunOptions o = Traced(dir_ / "trace", "all", {dir_ / "data"}, program);
    o.stdout_fd = out_.get();
    return o;
  }

  // The nth call of an unfailed copy whose line starts with start, or one
  // of occurrence 0.
  Step StepOf(const std::string& start, int nth = 1,
              const std::string& program = EagerreadPath()) {
    ExpectExit(Spawn(Options(program)), "", 0);
    Step step = FindStep(Trace(), {start}, nth);
    WriteFile(dir_ / "out", before_);
    EXPECT_EQ(lseek(out_.get(), 0, SEEK_END),
              static_cast<off_t>(before_.size()));
    return step;
  }

  std::string Trace() const { return ReadFile(dir_ / "trace"); }
  std::string Output() const { return ReadFile(dir_ / "out"); }

 private:
  TempDir dir_;
  const std::string before_ = std::string(100, 'x');
  Fd out_;
};

// Each try of a refused write holds signals on its own: one that arrives
// during a try ends the tool before the next, instead of waiting out all
// of them. strace refuses every write made with O_DIRECT off, as a
// sibling's moments would, and sends SIGTERM with each, from the first.
TEST_F(SystemCalls, SignalEndsTheRetries) {
  RefusedCopy copy(kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  RunOptions o = copy.Options();
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:error=EINVAL:signal=SIGTERM:when=1+"});
  EXPECT_EQ(EndingSignal(Spawn(o)), SIGTERM);
  EXPECT_EQ(CountLines(copy.Trace(), "write(1, "), 1) << copy.Trace();
  EXPECT_NE(fcntl(copy.out(), F_GETFL) & O_DIRECT, 0);
}

// Signals are held for an undirected write; where they cannot be let go
// of again, the copy ends there and says so, rather than run on where no
// signal can end it. strace fails the mask's restore, and then sends
// SIGTERM at the next write.
TEST_F(SystemCalls, MaskNotRestoredEndsTheCopy) {
  RefusedCopy copy(3 * kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  Step restore = copy.StepOf("rt_sigprocmask(SIG_SETMASK");
  ASSERT_GT(restore.occurrence, 0) << copy.Trace();
  RunOptions o = copy.Options();
  FailStep(o, restore, "EINVAL", "write");
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=SIGTERM:when=2+"});
  RunResult r = Spawn(o);
  ASSERT_NE(copy.Trace().find("(INJECTED)"), std::string::npos);
  ExpectExit(r, "", kFailure, kWriteFailed);
}

// Signals are held for an undirected write; where they cannot be held,
// nothing is written, and O_DIRECT is never taken off: a signal could end
// the tool with the description left without it. The copy's first write,
// from 100 bytes into a page, is made without O_DIRECT at once; strace
// fails its hold, and sends SIGTERM at the first write, the report's.
TEST_F(SystemCalls, MaskNotHeldWritesNothing) {
  RefusedCopy copy(kChunk + 100);
  if (!copy.Made())
    GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                 << std::strerror(errno);
  Step hold = copy.StepOf("rt_sigprocmask(SIG_BLOCK");
  ASSERT_GT(hold.occurrence, 0) << copy.Trace();
  RunOptions o = copy.Options();
  FailStep(o, hold, "EINVAL", "write");
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=write:signal=SIGTERM:when=1"});
  RunResult r = Spawn(o);
  ASSERT_NE(copy.Trace().find("(INJECTED)"), std::string::npos);
  EXPECT_EQ(EndingSignal(r), SIGTERM);
  EXPECT_EQ(CountLines(copy.Trace(), "write(1, "), 0) << copy.Trace();
  EXPECT_NE(fcntl(copy.out(), F_GETFL) & O_DIRECT, 0);
  EXPECT_TRUE(SameBytes(copy.before(), copy.Output()));
}

struct ToggleFailCase {
  bool drain;         // eagerdrain copies; else eagerread
  int nth;            // the F_SETFL that fails: 1 takes O_DIRECT off, 2 puts
                      // it back
  const char* error;  // what it fails with
  std::string err;
  int status;
};

// A refused write whose O_DIRECT cannot be taken off is not made with it
// on, and one whose O_DIRECT cannot be put back ends the copy there: no
// retry writes through a description left without it, whatever the
// put-back failed with, EINVAL among them. Either way nothing is written,
// and eagerdrain says why. The copy's first write, from 100 bytes into a
// page, is made without O_DIRECT at once. strace fails that F_SETFL; where
// it is the put-back, strace refuses the write made with O_DIRECT off
// before it, as a sibling's moment would have it.
TEST_F(SystemCalls, DirectNotPutBackEndsTheCopy) {
  const std::string not_permitted = "Operation not permitted\n";
  const ToggleFailCase cases[] = {
      {false, 1, "EPERM", kWriteFailed, kFailure},
      {true, 1, "EPERM", kDrainWriteError + not_permitted, kDrainFailure},
      {false, 2, "EPERM", kWriteFailed, kFailure},
      {false, 2, "EINVAL", kWriteFailed, kFailure},
      {true, 2, "EPERM", kDrainWriteError + not_permitted, kDrainFailure},
      {true, 2, "EINVAL", kDrainWriteError + "Invalid argument\n",
       kDrainFailure},
  };
  for (const ToggleFailCase& c : cases) {
    SCOPED_TRACE(std::string(c.drain ? "eagerdrain " : "eagerread ") +
                 (c.nth == 1 ? "take-off " : "put-back ") + c.error);
    std::string program = c.drain ? EagerdrainPath() : EagerreadPath();
    RefusedCopy copy(kChunk + 100);
    if (!copy.Made())
      GTEST_SKIP() << "no O_DIRECT in " << copy.dir() << ": "
                   << std::strerror(errno);
    Step step = copy.StepOf("fcntl(1, F_SETFL", c.nth, program);
    ASSERT_GT(step.occurrence, 0) << copy.Trace();
    ASSERT_EQ(fcntl(copy.out(), F_SETFL, fcntl(copy.out(), F_GETFL) | O_DIRECT),
              0);
    RunOptions o = copy.Options(program);
    FailStep(o, step, c.error, "write");
    if (c.nth == 2) {
      o.argv.insert(o.argv.begin() + 1,
                    {"-e", "inject=write:error=EINVAL:when=1"});
    }
    ExpectExit(Spawn(o), "", c.status, c.err);
    // Where O_DIRECT was taken off, the one write made without it, refused.
    EXPECT_EQ(CountLines(copy.Trace(), "write(1, "), c.nth - 1) << copy.Trace();
    EXPECT_TRUE(SameBytes(copy.before(), copy.Output()));
    if (c.nth == 1) {
      EXPECT_NE(fcntl(copy.out(), F_GETFL) & O_DIRECT, 0);
    }
  }
}

// An appended file takes what O_DIRECT refuses through a description of
// the tool's own on the same file, so that the flags the caller shares
// with others are never changed, not even for a moment.
TEST_F(SystemCalls, AppendedLeavesFlagsAlone) {
  TempDir dir;
  const std::string before(100, 'x');
  std::string data = PatternBytes(3 * kChunk + 100);
  WriteFile(dir / "data", data);
  WriteFile(dir / "out", before);
  Fd out = OpenDirectAfter(dir / "out", true);
  if (out.get() == -1)
    GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                 << std::strerror(errno);
  RunOptions o = Traced(dir / "trace", "fcntl,write", {dir / "data"});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  std::string trace = ReadFile(dir / "trace");
  EXPECT_EQ(trace.find("fcntl(1, F_SETFL"), std::string::npos) << trace;
  EXPECT_NE(trace.find("= -1 EINVAL"), std::string::npos) << trace;
}

struct EinvalCase {
  const char* name;
  const char* output;  // a path opened for writing, or "" for an eventfd
  // Non-null: a file system of this type is mounted, with these options,
  // in the test's own mounts, and output names a file in it, made where
  // it is missing.
  const char* mount_type = nullptr;
  const char* mount_data = nullptr;
};

// EINVAL that O_DIRECT cannot have caused is a failure at once: no retry
// can succeed. An eventfd takes only 8-byte counts, a proc, sysfs, cgroup
// (v1 or v2) or tracefs file refuses what it cannot parse, and a hugetlbfs file
// refuses every write; none can take O_DIRECT, so no process sharing the
// description can have set it. What is written is no number, so nothing
// is changed.
TEST_F(SystemCalls, RealEinvalFailsAtOnce) {
  const EinvalCase cases[] = {
      {"eventfd", ""},
      {"proc-file", "/proc/self/oom_score_adj"},
      {"sysfs-file", "/sys/class/net/lo/mtu"},
      {"cgroup2-file", "cgroup.procs", "cgroup2"},
      // A hierarchy of its own, with no controller: gone with the mount.
      {"cgroup-v1-file", "cgroup.procs", "cgroup", "none,name=eagerread-test"},
      {"tracefs-file", "tracing_on", "tracefs"},
      {"hugetlbfs-file", "file", "hugetlbfs"},
  };
  // Each mount is the test's own, and gone when it ends.
  bool private_mounts = geteuid() == 0 && PrivateMounts();
  for (const EinvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "data", "abc");
    std::string output = c.output;
    std::optional<Mount> mounted;
    if (c.mount_type != nullptr) {
      if (!private_mounts) {
        std::printf("%s: skipped, mounts of its own need root\n", c.name);
        continue;
      }
      ASSERT_EQ(mkdir((dir / "fs").c_str(), 0755), 0);
      try {
        mounted.emplace("none", dir / "fs", c.mount_type, 0, c.mount_data);
      } catch (const std::exception& e) {
        std::printf("%s: skipped, %s\n", c.name, e.what());
        continue;
      }
      output.insert(0, dir / "fs/");
    }
    Fd out(!output.empty()
               ? open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
               : eventfd(0, EFD_CLOEXEC));
    // A container may mount /sys read-only, and a user may not write it.
    if (out.get() == -1 && (errno == EROFS || errno == EACCES)) {
      std::printf("%s: skipped, %s\n", c.name, std::strerror(errno));
      continue;
    }
    ASSERT_GE(out.get(), 0) << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write", {dir / "data"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", kFailure, kWriteFailed);
    std::string trace = ReadFile(dir / "trace");
    EXPECT_LE(CountLines(trace, "write(1, "), 2) << trace;
  }
}

struct SyncCase {
  int flag;
  const char* shown;  // as strace names it
};

// The own description writes as durably as the caller's: it carries
// O_SYNC or O_DSYNC where that does.
TEST_F(SystemCalls, OwnDescriptionKeepsSync) {
  const SyncCase cases[] = {{O_SYNC, "O_SYNC"}, {O_DSYNC, "O_DSYNC"}};
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    WriteFile(dir / "data", PatternBytes(kChunk + 1));
    WriteFile(dir / "out", std::string(100, 'x'));
    Fd out(open((dir / "out").c_str(),
                O_WRONLY | O_APPEND | O_DIRECT | c.flag | O_CLOEXEC));
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "open,openat", {dir / "data"});
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    FileCalls calls = TracedCallsOn(ReadFile(dir / "trace"), "/proc/self/fd/1");
    ASSERT_FALSE(calls.open.empty()) << "no own description was opened";
    std::set<std::string> flags;
    std::istringstream words(LastArgument(calls.open));
    for (std::string flag; std::getline(words, flag, '|');)
      flags.insert(flag);
    EXPECT_EQ(flags.count(c.shown), 1U) << calls.open;
  }
}

struct SiblingOffCase {
  const char* name;
  const char* call;   // the call strace holds as it returns
  int nth;            // which of those calls
  const char* shows;  // how the trace shows it held
};

// O_DIRECT goes back only where the tool took it off. A sibling that has
// it off for a write of its own when the tool's write is made without it
// puts it back itself, and the tool must leave it off until then. The
// output starts 100 bytes into its page: the tool asks where it stands,
// writes to the page's end without O_DIRECT at once, and has the last 200
// bytes refused. strace holds the tool as the look or the refusal
// returns, while the test takes O_DIRECT off, as such a sibling would.
TEST_F(SystemCalls, DirectOffBySiblingStaysOff) {
  const SiblingOffCase cases[] = {
      {"first-write-to-the-page-end", "lseek", 1, "= 100 (DELAYED)"},
      {"refused-write", "write", 2, "= -1 EINVAL (Invalid argument) (DELAYED)"},
  };
  for (const SiblingOffCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string data = PatternBytes(kChunk + 100);
    const std::string before(100, 'x');
    WriteFile(dir / "data", data);
    WriteFile(dir / "out", before);
    Fd out = OpenDirectAfter(dir / "out", false);
    if (out.get() == -1)
      GTEST_SKIP() << "no O_DIRECT in " << dir.path() << ": "
                   << std::strerror(errno);
    RunOptions o = Traced(dir / "trace", "write,lseek", {dir / "data"});
    // Long enough for the test to act in, however loaded the machine.
    o.argv.insert(o.argv.begin() + 1, {"-e", std::string("inject=") + c.call +
                                                 ":delay_exit=3000000:when=" +
                                                 std::to_string(c.nth)});
    o.stdout_fd = out.get();
    WriteFile(dir / "trace", "");
    Child child = Start(o);
    // strace shows the call as it starts to hold it.
    bool held = false;
    const timespec nap = {0, 1000000};
    for (int waited = 0; !held && waited < kTimeLimitMs; ++waited) {
      held = ReadFile(dir / "trace").find(c.shows) != std::string::npos;
      if (!held)
        nanosleep(&nap, nullptr);
    }
    int flags = fcntl(out.get(), F_GETFL);
    bool taken_off = held && fcntl(out.get(), F_SETFL, flags & ~O_DIRECT) == 0;
    RunResult r = Finish(child);
    ASSERT_TRUE(held) << ReadFile(dir / "trace");
    ASSERT_TRUE(taken_off) << std::strerror(errno);
    ExpectExit(r, "", 0);
    EXPECT_EQ(fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_TRUE(SameBytes(before + data, ReadFile(dir / "out")));
  }
}

}  // namespace
}  // namespace eagerread_test
