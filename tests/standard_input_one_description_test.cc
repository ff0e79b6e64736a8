// When would reading standard input feed the copy its own output? Where
// standard input is standard output's file, written past where it is
// read; one description of a file or a block device for both; two nodes
// of one device; or two descriptions that the kernel will not tell apart.
// Each is refused, and the file left as it was; a copy written no later
// in the file than it reads only moves the rest forward, as cat does.

#include <fcntl.h>
#include <sys/stat.h>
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

struct StdinIntoItselfCase {
  const char* name;
  off_t read_from;   // standard input's offset in the file
  off_t write_from;  // standard output's
  bool refused;
  std::string after;  // what the file then holds
};

// Standard input read where it is may be standard output's file too: a
// copy that writes no later in the file than it reads only moves the rest
// of the file forward, as cat does; one that writes past where it reads
// would read its own output, and is refused.
TEST(Eagerdrain, StdinThatIsItsOwnOutput) {
  const StdinIntoItselfCase cases[] = {
      {"written-behind-the-read", 5, 3, false, "0125678989"},
      {"written-where-read", 5, 5, false, "0123456789"},
      {"written-past-the-read", 2, 5, true, "0123456789"},
  };
  for (const StdinIntoItselfCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(in.get(), c.read_from, SEEK_SET), c.read_from);
    ASSERT_EQ(lseek(out.get(), c.write_from, SEEK_SET), c.write_from);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = in.get();
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", c.refused ? kDrainFailure : 0,
               c.refused ? "eagerdrain: -: input file is output file\n" : "");
    EXPECT_EQ(ReadFile(dir / "f"), c.after);
  }
}

struct OneDescriptionCase {
  const char* name;
  off_t offset;  // where the one description stands in the file
  int status;
  std::string err;
};

// Standard input and output one description of a file, as in
// eagerdrain - 1<>f <&1: every block written would land where the next
// read starts. Refused wherever something is left to read, as cat
// refuses it, the file is left as it was.
TEST(Eagerdrain, StdinAndStdoutOneDescription) {
  const std::string refused = "eagerdrain: -: input file is output file\n";
  const OneDescriptionCase cases[] = {
      {"at-the-start", 0, kDrainFailure, refused},
      {"mid-file", 5000, kDrainFailure, refused},
      {"at-the-end", 10000, 0, ""},
  };
  std::string data = PatternBytes(10000, 8);
  for (const OneDescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "f", data);
    Fd both(open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(lseek(both.get(), c.offset, SEEK_SET), c.offset);
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = both.get();
    o.stdout_fd = both.get();
    ExpectExit(Spawn(o), "", c.status, c.err);
    EXPECT_TRUE(SameBytes(data, ReadFile(dir / "f")));
    EXPECT_EQ(lseek(both.get(), 0, SEEK_CUR), c.offset);
  }
}

// Where the kernel will not tell whether two descriptors share one
// description, they are taken for one: two descriptions of a file, read
// and written from its start, which are copied where kcmp answers, are
// refused, and the file is left as it was. A FILE that eagerdrain opened
// itself is no description of the caller's, and is not asked about.
TEST_F(SystemCalls, DescriptionsTakenForOneWhereUntold) {
  {
    SCOPED_TRACE("by its name");
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    RunOptions o = Traced(dir / "trace", "kcmp", {dir / "f"}, EagerdrainPath());
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", 0);
    EXPECT_EQ(ReadFile(dir / "trace").find("kcmp("), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "f"), "0123456789");
  }
  for (const char* error : {"", "EPERM", "ENOSYS"}) {
    SCOPED_TRACE(*error == '\0' ? "told" : error);
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    Fd in(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
    RunOptions o = Traced(dir / "trace", "kcmp", {"-"}, EagerdrainPath());
    o.stdin_fd = in.get();
    o.stdout_fd = out.get();
    if (*error != '\0')
      InjectError(o, {"kcmp", 1}, error);
    RunResult r = Spawn(o);
    ASSERT_NE(ReadFile(dir / "trace").find("kcmp("), std::string::npos);
    if (*error == '\0')
      ExpectExit(r, "", 0);
    else
      ExpectExit(r, "", kDrainFailure,
                 "eagerdrain: -: input file is output file\n");
    EXPECT_EQ(ReadFile(dir / "f"), "0123456789");
  }
}

// A block device is one input however it is reached: standard input and
// output one description of it, or two nodes of the one device, written
// past where it is read. Either would copy the device onto itself, and
// is refused; the device is left as it was.
TEST(Eagerdrain, BlockDeviceThatIsItsOwnOutput) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a loop device needs root";
  TempDir dir;
  const std::string data = PatternBytes(size_t{64} * 1024, 5);
  WriteFile(dir / "image", data);
  LoopDevice loop(dir / "image", 512);
  if (!loop.Made())
    GTEST_SKIP() << "no loop device can be made here: " << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  ASSERT_EQ(mknod((dir / "node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  for (bool one_description : {true, false}) {
    SCOPED_TRACE(one_description ? "one description" : "two nodes");
    Fd out(open(loop.path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_NE(out.get(), -1) << std::strerror(errno);
    Fd other(open((dir / "node").c_str(), O_RDONLY | O_CLOEXEC));
    if (!one_description) {
      ASSERT_EQ(lseek(out.get(), kChunk, SEEK_SET), static_cast<off_t>(kChunk));
    }
    RunOptions o = DrainArgs({"-"});
    o.stdin_fd = one_description ? out.get() : other.get();
    o.stdout_fd = out.get();
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: -: input file is output file\n");
    EXPECT_TRUE(SameBytes(data, ReadFile(loop.path())));
  }
}

}  // namespace
}  // namespace eagerread_test
