// Files that look alike from inside a mount namespace of the test's own:
// the same inode number on two file systems, the same terminal index in
// two devpts instances, and a /proc/self/fd that leads elsewhere. Each
// must be told apart by what it is, not by what it is numbered.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "process.h"

namespace eagerread_test {
namespace {

// Two fresh tmpfs mounts number their first files alike: a copy from one
// to the other is no copy into itself.
TEST(OutputFault, SameInodeElsewhereIsCopied) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root: " << std::strerror(errno);
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  Mount a("tmpfs", dir / "a", "tmpfs", 0);
  Mount b("tmpfs", dir / "b", "tmpfs", 0);
  WriteFile(dir / "a/file", "the input\n");
  WriteFile(dir / "b/file", "before\n");
  struct stat in;
  struct stat out_st;
  ASSERT_EQ(stat((dir / "a/file").c_str(), &in), 0);
  ASSERT_EQ(stat((dir / "b/file").c_str(), &out_st), 0);
  ASSERT_EQ(in.st_ino, out_st.st_ino) << "the two files must share a number";
  Fd out(open((dir / "b/file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(out.get(), 0) << std::strerror(errno);
  RunOptions o = Args({dir / "a/file"});
  o.stdout_fd = out.get();
  ExpectExit(Spawn(o), "", 0);
  EXPECT_EQ(ReadFile(dir / "b/file"), "before\nthe input\n");
}

struct InstanceCase {
  const char* name;
  bool dev_tty;  // FILE is /dev/tty, the other instance's terminal
};

// Each devpts instance numbers its terminals from 0, so a slave of another
// instance may carry the index of the master on standard output without
// being its slave. It is copied, named by its path or as /dev/tty.
TEST(Terminal, OtherDevptsSameIndexCopies) {
  if (!PrivateMounts())
    GTEST_SKIP() << "mounts of its own need root: " << std::strerror(errno);
  // The largest index this test looks for in the other instance.
  constexpr unsigned int kMostTerminals = 512;
  const InstanceCase cases[] = {
      {"slave-path", false},
      {"dev-tty", true},
  };
  for (const InstanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "pts").c_str(), 0755), 0);
    Mount pts("devpts", dir / "pts", "devpts", 0, "newinstance,ptmxmode=0666");
    Terminal output;
    std::deque<Terminal> others;
    do {
      others.emplace_back(dir / "pts/ptmx");
    } while (others.back().index() < output.index() &&
             others.size() < kMostTerminals);
    Terminal& input = others.back();
    ASSERT_EQ(input.index(), output.index());
    input.Type("a line\n");
    ASSERT_TRUE(input.WaitReadable(kTimeLimitMs));
    RunOptions o = Args({c.dev_tty ? "/dev/tty" : input.slave_path()});
    o.stdout_fd = output.master();
    if (c.dev_tty)
      o.controlling_terminal = input.slave_path();
    ExpectExit(Spawn(o), "", kFailure);
    ExpectExit(RunOn(input.slave_path()), kWouldBlock, kFailure);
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

}  // namespace
}  // namespace eagerread_test
