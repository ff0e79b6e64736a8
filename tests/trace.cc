/*
 * Builds strace command lines and turns the text strace writes back into calls, arguments and
 * counts. The two halves meet in Step: ToolCalls() numbers the calls in one run's trace, and the
 * injecting functions put that number into when= so that strace acts on the same call in a later
 * run. That holds only while both runs make the same calls of that name up to the step. The
 * functions that hold the tool poll the trace file while strace is still writing it.
 */
#include "trace.h"

#include "fixtures.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace eagerread_test {

RunOptions Traced(const std::string& trace_file, const std::string& calls,
                  const std::vector<std::string>& args,
                  const std::string& program) {
  RunOptions o;
  o.program = kStrace;
  // LeakSanitizer cannot run under ptrace, so a sanitizer build of the
  // tool is traced with it off.
  o.argv = {"strace",
            "-o",
            trace_file,
            "-e",
            "trace=" + calls,
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            program};
  // These follow program, so they reach it and not strace, whose own options must all stand before
  // it.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

std::string Arguments(const std::string& line) {
  size_t open = line.find('(');
  return line.substr(open + 1, line.rfind(')') - open - 1);
}

FileCalls TracedCallsOn(const std::string& trace, const std::string& path) {
  FileCalls calls;
  std::string read_prefix;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // C libraries differ in which of the two they call.
    bool is_open = line.starts_with("open(") || line.starts_with("openat(");
    // Only the first matching open counts, since read_prefix is set from then on. The quotes keep
    // a path such as "/tmp/a" from matching "/tmp/ab".
    if (read_prefix.empty() && is_open &&
        line.find('"' + path + '"') != std::string::npos) {
      calls.open = Arguments(line);
      // The descriptor is what follows the last "= ": a line ending in ") = 3" gives "read(3, ".
      // The comma keeps descriptor 3 from matching reads of 30.
      read_prefix = "read(" + line.substr(line.rfind("= ") + 2) + ", ";
    } else if (!read_prefix.empty() && line.starts_with(read_prefix)) {
      calls.reads.push_back(Arguments(line));
    }
  }
  return calls;
}

std::string LastArgument(const std::string& args) {
  return args.substr(args.rfind(", ") + 2);
}

int CountLines(const std::string& trace, const std::string& start) {
  int count = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    count += line.starts_with(start) ? 1 : 0;
  return count;
}

std::string CallOf(const std::string& line) {
  size_t paren = line.find('(');
  // Everything before the parenthesis must be a plain call name, so a signal or exit line that
  // happens to hold a parenthesis is turned away.
  if (paren == std::string::npos || paren == 0 ||
      line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != paren)
    return "";
  return line.substr(0, paren);
}

std::vector<ToolCall> ToolCalls(const std::string& trace) {
  std::vector<ToolCall> calls;
  std::map<std::string, int> seen;
  bool started = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::string call = CallOf(line);
    if (call.empty())
      continue;
    // Counted before the check for kToolStart, because when= counts the loader's calls too: after
    // two reads by the loader, the tool's first read is occurrence 3. The trace must include
    // fcntl, or nothing is ever returned.
    int occurrence = ++seen[call];
    started = started || line.starts_with(kToolStart);
    if (started)
      calls.push_back({{call, occurrence}, line});
  }
  return calls;
}

Step FindStep(const std::string& trace, const std::vector<std::string>& starts,
              int nth) {
  for (const ToolCall& c : ToolCalls(trace)) {
    for (const std::string& start : starts) {
      // nth drops only on a match: with nth 2, the first match leaves 1 and the second reaches 0
      // and is returned.
      if (c.line.starts_with(start) && --nth == 0)
        return c.step;
    }
  }
  return {};
}

void FailStep(RunOptions& o, const Step& step, const std::string& error,
              const std::string& also) {
  auto calls = std::find_if(o.argv.begin(), o.argv.end(), [](const auto& a) {
    return a.starts_with("trace=");
  });
  // Done before InjectError(), whose insertion into argv would invalidate this iterator.
  if (calls != o.argv.end())
    *calls = "trace=" + step.call + (also.empty() ? "" : "," + also);
  InjectError(o, step, error);
}

void InjectError(RunOptions& o, const Step& step, const std::string& error) {
  // Placed right after argv[0], so it stays among strace's options. Step {"write", 2} with EINVAL
  // gives "inject=write:error=EINVAL:when=2".
  o.argv.insert(o.argv.begin() + 1,
                {"-e", "inject=" + step.call + ":error=" + error +
                           ":when=" + std::to_string(step.occurrence)});
}

namespace {

// Longer than any look at /proc takes; the tool is killed once looked at.
constexpr char kHoldMicroseconds[] = "5000000";

// Whether the last line of the trace is step's, not yet returned: strace
// has written the call's entry and holds the tool there.
bool HeldAt(const std::string& trace, const Step& step) {
  std::vector<ToolCall> calls = ToolCalls(trace);
  // A finished call ends in a newline, so a held one can only be an unterminated last line.
  if (calls.empty() || trace.empty() || trace.back() == '\n')
    return false;
  const ToolCall& last = calls.back();
  return last.step.call == step.call &&
         last.step.occurrence == step.occurrence &&
         last.line.find(") = ") == std::string::npos;
}

// The line of /proc/PID/status that starts with key, without it.
std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key))
      return line.substr(line.find_first_not_of(" \t", key.size()));
  }
  return "";
}

}  // namespace

Child StartHeldAt(RunOptions o, const std::string& trace_file, const Step& step,
                  const std::string& hold_microseconds) {
  // o is a copy, so the caller's options stay free of the delay.
  o.argv.insert(
      o.argv.begin() + 1,
      {"-e", "inject=" + step.call + ":delay_enter=" + hold_microseconds +
                 ":when=" + std::to_string(step.occurrence)});
  Child child = Start(o);
  // One millisecond, so that waited roughly counts milliseconds against kTimeLimitMs.
  const timespec nap = {0, 1000000};
  for (int waited = 0; waited < kTimeLimitMs; ++waited) {
    if (StillHeldAt(trace_file, step))
      return child;
    nanosleep(&nap, nullptr);
  }
  // The negative pid signals the whole process group, not just one process.
  kill(-child.pid, SIGKILL);
  Finish(child);
  return {};
}

bool StillHeldAt(const std::string& trace_file, const Step& step) {
  // strace may not have made the file yet.
  std::ifstream trace(trace_file);
  std::stringstream text;
  // A missing file leaves text empty, which HeldAt() answers with false, so StartHeldAt() keeps
  // polling.
  text << trace.rdbuf();
  return HeldAt(text.str(), step);
}

std::string HeldSignalsAt(const RunOptions& o, const std::string& trace_file,
                          const Step& step) {
  Child child = StartHeldAt(o, trace_file, step, kHoldMicroseconds);
  if (child.pid == -1)
    return "";
  // strace's one child is the tool.
  std::ifstream children("/proc/" + std::to_string(child.pid) + "/task/" +
                         std::to_string(child.pid) + "/children");
  pid_t tool = 0;
  std::string mask;
  // The mask must be read before the kill below, while the tool's /proc entry still exists; if no
  // child is listed, it stays "".
  if (children >> tool)
    mask = StatusField(tool, "SigBlk:");
  kill(-child.pid, SIGKILL);
  Finish(child);
  return mask;
}

}  // namespace eagerread_test
