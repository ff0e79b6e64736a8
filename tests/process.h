// Starts the built eagerread as a child with a time limit and collects its
// standard output, standard error and status.
#ifndef EAGERREAD_TESTS_PROCESS_H_
#define EAGERREAD_TESTS_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace eagerread_test {

// A child that runs longer than this is killed and the test fails.
constexpr int kTimeLimitMs = 10000;

struct RunOptions {
  std::string program;            // defaults to the built eagerread
  std::vector<std::string> argv;  // the whole vector, argv[0] included
  std::string cwd;                // empty: the test's own
  int stdout_fd = -1;             // >= 0: handed to the child as is
  bool close_stdout = false;
  int stdin_fd = -1;  // >= 0: handed to the child as is; else /dev/null
  bool close_stdin = false;
  bool ignore_sigpipe = false;  // otherwise SIGPIPE is at its default
  bool unprivileged = false;    // when root, drop to nobody before exec
  bool new_session = false;     // start as the leader of a new session
  // Non-empty: start as the leader of a new session whose controlling
  // terminal is this one.
  std::string controlling_terminal;
  int max_files = 0;  // > 0: RLIMIT_NOFILE
  // NAME=VALUE settings added to, or replacing, the test's environment;
  // a NAME alone leaves that variable out.
  std::vector<std::string> env;
  // Runs in the child just before exec, to set up what the program is to
  // find: async-signal-safe calls only. Returning false fails the child.
  std::function<bool()> before_exec;
};

struct RunResult {
  std::string out;  // empty when stdout_fd was given
  std::string err;
  int exit_status = -1;  // -1 unless the child exited
  int signal = 0;        // the signal that ended the child, if any
  bool timed_out = false;
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

std::string EagerreadPath();
std::string EagerdrainPath();

// The usual argv: the built binary's path, then args.
RunOptions Args(std::vector<std::string> args);
// The same for the built eagerdrain.
RunOptions DrainArgs(std::vector<std::string> args);

Child Start(const RunOptions& options);

// Collects the child's output until it closes both streams, then reaps it.
// Past the time limit the child is killed, with every process it started:
// each child leads a process group of its own.
RunResult Finish(Child child);

RunResult Spawn(const RunOptions& options);

// eagerread PATH
RunResult RunOn(const std::string& path);

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_PROCESS_H_
