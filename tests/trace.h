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

// eagerread, or program, run under strace, which writes the calls named to
// trace_file.
RunOptions Traced(const std::string& trace_file, const std::string& calls,
                  const std::vector<std::string>& args,
                  const std::string& program = EagerreadPath());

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

// How many lines of trace start with start.
int CountLines(const std::string& trace, const std::string& start);

// A traced call by its name, and which call of that name it was, counted
// from the process's start as strace counts them for inject's when=.
struct Step {
  std::string call;
  int occurrence = 0;
};

// The name of the call a line of a trace shows, or "" for a line that
// shows none, such as a signal's or the exit's.
std::string CallOf(const std::string& line);

// The tool's first call of its own, its look at standard output: what the
// C library or a sanitizer's run-time calls before it is theirs.
inline constexpr char kToolStart[] = "fcntl(1, F_GETFL)";

// A call of the tool's own in a trace, from kToolStart on: which call it
// is, and its line.
struct ToolCall {
  Step step;
  std::string line;
};
std::vector<ToolCall> ToolCalls(const std::string& trace);

// The nth call of the tool's own in trace whose line starts with one of
// starts; 0 for its occurrence where there is none.
Step FindStep(const std::string& trace, const std::vector<std::string>& starts,
              int nth = 1);

// Has strace, run as Traced() gave it, fail step with error, an errno's
// name, and trace that call, whose line then shows "(INJECTED)", and the
// calls named in also, which other inject options may then act on.
void FailStep(RunOptions& o, const Step& step, const std::string& error,
              const std::string& also = "");

// Has strace, run as Traced() gave it, fail the occurrence-th call named
// call with error; the rest of the trace is left as it is, so that the
// calls after it are counted as they were.
void InjectError(RunOptions& o, const Step& step, const std::string& error);

// Starts the tool, run as Traced() gave it, with strace holding it at
// step's entry for hold_microseconds, and returns once the trace shows it
// held there; a Child whose pid is -1 where it never got there within the
// time limit.
Child StartHeldAt(RunOptions o, const std::string& trace_file, const Step& step,
                  const std::string& hold_microseconds);

// Whether the trace still shows the tool held at step's entry.
bool StillHeldAt(const std::string& trace_file, const Step& step);

// The signals the tool holds while it is in step: strace holds it at the
// call's entry, where the mask is read from /proc, and the tool is then
// killed. Returns the mask as /proc shows it, 16 hexadecimal digits, or
// "" where the tool never reached the step.
std::string HeldSignalsAt(const RunOptions& o, const std::string& trace_file,
                          const Step& step);

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_TRACE_H_
