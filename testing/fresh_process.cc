/*
 * Starts a child by fork or posix_spawn with its three standard streams on pipes, and collects its
 * output and its end in a ProcessResult. Both ways in open the pipes first, build the environment,
 * start the child and then hand over to Supervise, which pumps the pipes until both outputs close
 * or the time-out passes and then reaps the child. RerunThisTest builds on RunProgram: it passes
 * the switch in an environment variable, which ChildSwitch reads in the new process.
 */
#include "testing/fresh_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mv_testing {
namespace {

constexpr char kChildSwitchVariable[] = "MV_TESTING_CHILD";

// Owns both ends of one pipe. A closed end is -1, which makes the Close methods repeatable and
// lets Supervise use the descriptors as its record of which streams are still open.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  bool Open() {
    int fds[2];
    // Close-on-exec keeps the raw pipe ends out of a spawned program; the copies that dup2 puts on
    // descriptors 0 to 2 do not carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_fd = fds[0];
    write_fd = fds[1];
    return true;
  }
  void CloseRead() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void CloseWrite() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
};

// The child's standard input, output and error; false with the reason in
// `result` when the system refuses.
bool OpenPipes(Pipe& in, Pipe& out, Pipe& err, ProcessResult* result) {
  // Stops at the first failure, so errno is still that of the failed pipe2. Pipes opened before it
  // are closed by the caller's Pipe destructors.
  if (in.Open() && out.Open() && err.Open()) return true;
  result->error = std::strerror(errno);
  return false;
}

// Merges into a map so that each name appears once, in name order. Removal comes last: a name in
// both set_environment and unset_environment ends up absent.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_environment) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Splits at the first '=', since a value may hold more of them: "A=b=c" gives the name A and
      // the value "b=c".
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : options.set_environment) vars[name] = value;
  for (const std::string& name : options.unset_environment) vars.erase(name);
  std::vector<std::string> env;
  env.reserve(vars.size());
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Builds the null-terminated array that argv and envp need. The pointers lead into `strings`,
// which must outlive the array and must not be changed while it is in use.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Feeds stdin, drains stdout and stderr, and reaps the child, killing it
// when the time-out passes.
void Supervise(pid_t pid, Pipe& in, Pipe& out, Pipe& err, const ProcessOptions& options,
               ProcessResult* result) {
  // The parent's copies of the child's ends must go: while the parent held a write end open,
  // reading the outputs would never reach end of file.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  std::size_t stdin_written = 0;
  if (options.stdin_text.empty()) in.CloseWrite();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out.read_fd >= 0 || err.read_fd >= 0) {
    // Rebuilt each round with only the open streams. Both outputs are polled together, so a child
    // that fills one pipe while the other is quiet does not stall.
    pollfd fds[3];
    int n = 0;
    if (out.read_fd >= 0) fds[n++] = {out.read_fd, POLLIN, 0};
    if (err.read_fd >= 0) fds[n++] = {err.read_fd, POLLIN, 0};
    if (in.write_fd >= 0) fds[n++] = {in.write_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait without limit. The cast drops fractions, so less
    // than one millisecond left already counts as passed.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result->timed_out = true;
      break;
    }
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up is reported in revents even though only POLLIN was asked for; the read below
      // then returns what is left, or 0 at the end.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write_fd) {
        const ssize_t w = ::write(in.write_fd, options.stdin_text.data() + stdin_written,
                                  options.stdin_text.size() - stdin_written);
        if (w > 0) stdin_written += static_cast<std::size_t>(w);
        // Closing after the last byte gives the child its end of file. A failed write also ends
        // the feeding, but the outputs are still drained.
        if (w < 0 || stdin_written == options.stdin_text.size()) {
          in.CloseWrite();
        }
        continue;
      }
      char buf[4096];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        (fds[i].fd == out.read_fd ? result->stdout_text : result->stderr_text)
            .append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // End of file or a real read error retires this stream, and the outer loop ends once both
        // are retired. An interrupted read is simply tried again in the next round.
        if (fds[i].fd == out.read_fd) {
          out.CloseRead();
        } else {
          err.CloseRead();
        }
      }
    }
  }
  // After an early break stdin may still be open; a child waiting for more input sees its end
  // before the parent blocks in waitpid.
  in.CloseWrite();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result->exited = true;
    // Carries only the low eight bits of the status: a child that returns 256 is reported as 0.
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no name, and "*" as the filter selects all tests.
  if (info == nullptr) return "*";
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

std::string SelfExecutable() {
  char path[4096];
  // readlink writes no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<std::size_t>(n));
}

std::string ChildSwitch() {
  const char* value = std::getenv(kChildSwitchVariable);
  return value != nullptr ? value : "";
}

ProcessResult RunInChildProcess(const std::function<int()>& body, const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  if (!OpenPipes(in, out, err, &result)) return result;
  std::vector<std::string> env = BuildEnvironment(options);
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
  // and write it a second time, into the captured pipe.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::dup2(in.read_fd, STDIN_FILENO);
    ::dup2(out.write_fd, STDOUT_FILENO);
    ::dup2(err.write_fd, STDERR_FILENO);
    // Without exec nothing closes the pipes' other ends; the child must not
    // keep its own stdin open for writing.
    for (int fd : {in.read_fd, in.write_fd, out.read_fd, out.write_fd, err.read_fd, err.write_fd}) {
      ::close(fd);
    }
    ::clearenv();
    // putenv keeps the pointer instead of copying, so `env` must live as long as the child runs.
    // It does, because the child leaves this function only through _Exit.
    for (std::string& entry : env) ::putenv(entry.data());
    const int code = body();
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the parent, which belong to
    // the parent's run. That is why the streams are flushed by hand just before.
    std::_Exit(code);
  }
  Supervise(pid, in, out, err, options, &result);
  return result;
}

ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  if (!OpenPipes(in, out, err, &result)) return result;
  std::vector<std::string> argv_strings;
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<std::string> env_strings = BuildEnvironment(options);
  std::vector<char*> envp = Pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    result.error = std::strerror(rc);
    return result;
  }
  Supervise(pid, in, out, err, options, &result);
  return result;
}

void UseDefaultCrashSignalActions() {
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
    signal(signal_number, SIG_DFL);
}

ProcessResult RerunThisTest(std::string_view child_switch, const ProcessOptions& options,
                            const std::vector<std::string>& extra_args) {
  ProcessOptions child_options = options;
  // Replaces any value that the caller's options or the parent's environment give for this
  // variable.
  child_options.set_environment[kChildSwitchVariable] = std::string(child_switch);
  std::vector<std::string> args;
  args.push_back("--gtest_filter=" + CurrentTestName());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return RunProgram(SelfExecutable(), args, child_options);
}

}  // namespace mv_testing
