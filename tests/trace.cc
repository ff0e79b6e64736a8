#include "trace.h"

#include <sstream>

namespace eagerread_test {

RunOptions Traced(const std::string& trace_file, const std::string& calls,
                  const std::vector<std::string>& args) {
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
            EagerreadPath()};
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
    if (read_prefix.empty() && is_open &&
        line.find('"' + path + '"') != std::string::npos) {
      calls.open = Arguments(line);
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

}  // namespace eagerread_test
