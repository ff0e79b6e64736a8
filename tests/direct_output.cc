/*
 * Builds a copy into a file opened with O_DIRECT. Every run that Options describes writes through
 * the one descriptor out_, so a run's output moves the offset for the next, and StepOf has to put
 * it back.
 */
#include "direct_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "checks.h"

namespace eagerread_test {

Fd OpenDirectAfter(const std::string& path, bool append) {
  Fd fd(open(path.c_str(),
             O_WRONLY | (append ? O_APPEND : 0) | O_DIRECT | O_CLOEXEC));
  // With O_APPEND the kernel puts each write at the end itself.
  if (fd.get() != -1 && !append)
    lseek(fd.get(), 0, SEEK_END);
  return fd;
}

RefusedCopy::RefusedCopy(size_t size) {
  WriteFile(dir_ / "data", PatternBytes(size));
  WriteFile(dir_ / "out", before_);
  out_ = OpenDirectAfter(dir_ / "out", false);
}

RunOptions RefusedCopy::Options(const std::string& program) const {
  RunOptions o = Traced(dir_ / "trace", "all", {dir_ / "data"}, program);
  o.stdout_fd = out_.get();
  return o;
}

Step RefusedCopy::StepOf(const std::string& start, int nth,
                         const std::string& program) {
  ExpectExit(Spawn(Options(program)), "", 0);
  Step step = FindStep(Trace(), {start}, nth);
  WriteFile(dir_ / "out", before_);
  // The run left the shared offset at 100 + size; the end is now 100 again.
  EXPECT_EQ(lseek(out_.get(), 0, SEEK_END), static_cast<off_t>(before_.size()));
  return step;
}

std::string RefusedCopy::Trace() const {
  return ReadFile(dir_ / "trace");
}

std::string RefusedCopy::Output() const {
  return ReadFile(dir_ / "out");
}

}  // namespace eagerread_test
