// O_DIRECT outputs that the undirected room's test files share: a file
// opened with O_DIRECT after the bytes it holds, off a block, and a copy
// into one whose steps strace can fail.
#ifndef EAGERREAD_TESTS_DIRECT_OUTPUT_H_
#define EAGERREAD_TESTS_DIRECT_OUTPUT_H_

#include <cstddef>
#include <string>

#include "fixtures.h"
#include "process.h"
#include "trace.h"

namespace eagerread_test {

// Opens path for writing with O_DIRECT after the bytes it holds, off a
// block: appended to, or at a shared offset placed there.
Fd OpenDirectAfter(const std::string& path, bool append);

// A copy of size bytes into an O_DIRECT file, written at a shared offset
// 100 bytes in, so that its first write, to the page's end, is made
// without O_DIRECT at once, taking it off for the write. It runs once
// traced and unfailed, to find a step of it; the file is then as it was,
// for a run in which strace fails that step.
class RefusedCopy {
 public:
  explicit RefusedCopy(size_t size);

  bool Made() const { return out_.get() != -1; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& before() const { return before_; }
  int out() const { return out_.get(); }

  // The tool, or program, copying into the file, traced.
  RunOptions Options(const std::string& program = EagerreadPath()) const;

  // The nth call of an unfailed copy whose line starts with start, or one
  // of occurrence 0.
  Step StepOf(const std::string& start, int nth = 1,
              const std::string& program = EagerreadPath());

  std::string Trace() const;
  std::string Output() const;

 private:
  TempDir dir_;
  const std::string before_ = std::string(100, 'x');
  Fd out_;
};

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_DIRECT_OUTPUT_H_
