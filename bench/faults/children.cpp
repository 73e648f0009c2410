/*
 * Starts programs by fork and execve and turns their wait status into a ChildEnd. A positive pid_
 * means a child not yet reaped: Start sets it, Poll and Kill reap the child and clear it, and the
 * destructor kills what is left. A failure after the fork shows up later as exit status 127, not
 * as a false from Start.
 */
#include "bench/faults/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::bench::faults {

namespace {

ChildEnd EndOf(int status) {
  ChildEnd e;
  e.ended = true;
  e.signalled = WIFSIGNALED(status);
  e.code = e.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return e;
}

}  // namespace

Child::~Child() {
  if (pid_ > 0) Kill();
}

bool Child::Start(const ChildRun& run) {
  if (pid_ > 0) return false;
  // Everything the child uses is made before the fork: after it, only
  // calls that are safe in a child of a threaded program.
  std::vector<std::string> args{run.binary};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    bool drop = false;
    for (const auto& p : run.drop_prefixes) drop = drop || var.rfind(p, 0) == 0;
    // The "=" keeps a setting of A from also dropping an inherited AB; dropping the old value
    // leaves one entry for each name set here.
    for (const auto& [k, v] : run.env) drop = drop || var.rfind(k + "=", 0) == 0;
    if (!drop) envs.push_back(var);
  }
  for (const auto& [k, v] : run.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect triggers no signal, so a changed parent ID ends
    // the child here.
    if (::getppid() != parent) ::_exit(127);
    // The soak ignores SIGPIPE; its programs keep their own choice.
    ::signal(SIGPIPE, SIG_DFL);
    if (!run.dir.empty() && ::chdir(run.dir.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

ChildEnd Child::Poll() {
  if (pid_ <= 0) return {};
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return {};
  pid_ = -1;
  return EndOf(status);
}

ChildEnd Child::Kill() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A child that ended before the signal still reports its own status here, so the caller can tell
  // an exit from the kill.
  const pid_t got = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (got <= 0) return {};
  return EndOf(status);
}

}  // namespace vesk::bench::faults
