#include "fullenv_tests/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

constexpr size_t kMaxLine = 65536;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    default: {
      const char* s = ::strsignal(sig);
      return s != nullptr ? s : fmt::format("signal {}", sig);
    }
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The read end goes to the caller, who closes it; the write end is ours
// until the start.
Result<int> MakePipe(int (&p)[2]) {
  if (p[1] >= 0) return Error::New("the pipe is already made");
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  int read_end = p[0];
  p[0] = -1;
  return read_end;
}

void ReadLines(int fd, const std::string& prefix, logger::Logger log, const std::vector<std::string>& secrets,
               const LineWatcher& watch) {
  std::string line;
  size_t dropped = 0;  // bytes of the current line past the limit
  auto flush = [&]() {
    for (const auto& s : secrets) {
      if (s.empty()) continue;
      for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + 3)) line.replace(at, s.size(), "***");
    }
    if (dropped > 0) {
      log.Info().Msgf("{}{} [line cut: {} more bytes]", prefix, line, dropped);
    } else {
      log.Info().Msgf("{}{}", prefix, line);
    }
    if (watch) watch(&line);
    line.clear();
    dropped = 0;
  };
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        flush();
      } else if (line.size() < kMaxLine) {
        line.push_back(c);
      } else {
        ++dropped;
      }
    }
  }
  if (!line.empty() || dropped > 0) flush();
  ::close(fd);
  if (watch) watch(nullptr);
}

}  // namespace

Error NewExitError(int st) {
  auto node = std::make_shared<ExitError>();
  if (WIFEXITED(st)) {
    node->code = WEXITSTATUS(st);
    node->text = fmt::format("exit status {}", node->code);
  } else if (WIFSIGNALED(st)) {
    node->code = -1;
    node->signal = WTERMSIG(st);
    node->text = "signal: " + SignalName(node->signal);
  } else {
    node->code = -1;
    node->text = fmt::format("wait status {}", st);
  }
  return Error(node);
}

const ExitError* AsExitError(const Error& err) { return err.As<ExitError>(); }

ChildProcess::ChildProcess(std::string path, std::vector<std::string> args, std::string dir)
    : path_(std::move(path)), dir_(std::move(dir)), args_(std::move(args)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !Reaped()) {
    // Nobody waits for it any more: do not leave it running.
    Signal(SIGKILL);
    Wait();
  }
  // Never started: closing the write ends lets the readers end.
  CloseFd(outPipe_[1]);
  CloseFd(errPipe_[1]);
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

Result<int> ChildProcess::StdoutPipe() {
  if (pid_ > 0) return Error::New("StdoutPipe after the start");
  return MakePipe(outPipe_);
}

Result<int> ChildProcess::StderrPipe() {
  if (pid_ > 0) return Error::New("StderrPipe after the start");
  return MakePipe(errPipe_);
}

void ChildProcess::AddReader(std::function<void()> f) { readers_.emplace_back(std::move(f)); }

ChildSpawnAttr::ChildSpawnAttr() {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawnAttr::~ChildSpawnAttr() { posix_spawnattr_destroy(&attr); }

Error ChildProcess::Start() {
  if (pid_ > 0) return Error::New("already started");
  std::vector<std::string> argv_s = args_;
  argv_s.insert(argv_s.begin(), path_);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  if (outPipe_[1] >= 0) posix_spawn_file_actions_adddup2(&fa, outPipe_[1], 1);
  if (errPipe_[1] >= 0) posix_spawn_file_actions_adddup2(&fa, errPipe_[1], 2);
  if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  pid_t pid = 0;
  ChildSpawnAttr sa;
  int rc = ::posix_spawnp(&pid, path_.c_str(), &fa, &sa.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (devnull >= 0) ::close(devnull);
  // The child has its copies; ours would keep the readers from their end.
  CloseFd(outPipe_[1]);
  CloseFd(errPipe_[1]);
  if (rc != 0) {
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    return Error::New(fmt::format("could not start {}: {}", path_, std::strerror(rc)));
  }
  pid_ = pid;
  return {};
}

const Error ErrProcessDone = Error::New("process already finished");

Error ChildProcess::SignalIf(int sig, const std::function<void()>& before) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return Error::New("process not started");
  if (reaped_) return ErrProcessDone;
  if (before) before();
  if (::kill(pid_, sig) != 0) return Error::New(fmt::format("kill: {}", std::strerror(errno)));
  return {};
}

bool ChildProcess::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

Error ChildProcess::Wait() {
  std::lock_guard wait_lock(waitMu_);
  if (waited_) return waitResult_;
  if (pid_ <= 0) return Error::New("process not started");
  // Wait for the end without reaping, then reap under the lock that
  // Signal takes: no signal can reach a number that was given away.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  {
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  waited_ = true;
  waitResult_ = (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? Error() : NewExitError(st);
  return waitResult_;
}

Error captureCmdOutputs(const std::string& name, ChildProcess& child, const logger::Logger& log,
                        std::vector<std::string> secrets, LineWatcher watch) {
  auto out = child.StdoutPipe();
  if (!out.ok()) return out.error();
  auto err = child.StderrPipe();
  if (!err.ok()) return err.error();
  int out_fd = *out, err_fd = *err;
  child.AddReader([out_fd, prefix = fmt::format("-- {}: out -- ", name), log, secrets, watch]() {
    ReadLines(out_fd, prefix, log, secrets, watch);
  });
  child.AddReader([err_fd, prefix = fmt::format("-- {}: err -- ", name), log, secrets, watch]() {
    ReadLines(err_fd, prefix, log, secrets, watch);
  });
  return {};
}

}  // namespace vesk::fullenv
