// The tool run under strace, and what the trace shows it doing.
#ifndef EAGERREAD_TESTS_TRACE_H_
#define EAGERREAD_TESTS_TRACE_H_

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace eagerread_test {

inline constexpr char kStrace[] = "/usr/bin/strace";

// Every test here traces the tool, and skips where strace is missing.
class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0)
      GTEST_SKIP() << kStrace << " is not installed; apt-get install strace";
  }
};

// eagerread run under strace, which writes the calls named to trace_file.
RunOptions Traced(const std::string& trace_file, const std::string& calls,
                  const std::vector<std::string>& args);

// What strace shows the tool doing with one file: the arguments of the
// open that named it, and those of each read of the descriptor it gave.
// Whatever a dynamic loader or a sanitizer's run-time opens is left out.
struct FileCalls {
  std::string open;
  std::vector<std::string> reads;
};

// What stands between the parentheses of a traced call.
std::string Arguments(const std::string& line);

FileCalls TracedCallsOn(const std::string& trace, const std::string& path);

// The text after the last ", " of a call's arguments.
std::string LastArgument(const std::string& args);

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_TRACE_H_
