// Where O_DIRECT refuses a write, is it made without it, byte for byte,
// with the caller's description kept as it was? Every byte arrives,
// whatever block the device takes and wherever the output stands, after a
// message in the same file too, with at most two writes of a copy
// refused; standard error's message gets there as well; the caller's
// flags, O_SYNC among them, and its offset are kept, an appended file's
// through a description of the tool's own, and of its own file only; an
// O_DIRECT that cannot be taken off or put back ends the copy; and EINVAL
// that O_DIRECT cannot have caused fails at once.

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "direct_output.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"
#include "small_fs.h"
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
// of the test's own; why() says why not where it cannot be made.
class OutputPlace {
 public:
  OutputPlace(const TempDir& dir, bool ext4) : path_(dir.path()) {
    if (ext4)
      fs_.emplace(Fs::kExt4, dir);
  }

  // Empty where it was made, else why not.
  std::string why() const { return fs_ ? fs_->why() : ""; }
  std::string operator/(const std::string& name) const {
    return fs_ ? *fs_ / name : path_ + "/" + name;
  }

 private:
  std::string path_;
  std::optional<SmallFs> fs_;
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
  std::string skipped;
  int ran = 0;
  for (const OffAPageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OutputPlace place(dir, c.ext4);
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

}  // namespace
}  // namespace eagerread_test
