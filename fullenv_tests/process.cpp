#include "fullenv_tests/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>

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

// Forks the children from one thread that lives as long as the process:
// a child's parent-death signal follows the thread that forked it, and the
// thread asking for a start (the line reader of `vesk-fullenv run`) may
// end before the children should.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner spawner;
    return spawner;
  }

  // Runs fn on the spawning thread and waits for it.
  void Run(const std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++queued_;
    jobs_.push_back(&fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Spawner() : thread_([this] { Loop(); }) { ::pthread_setname_np(thread_.native_handle(), "fullenv-spawn"); }
  // At the process's exit: children still running end with it.
  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      const std::function<void()>* fn = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*fn)();
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;
  uint64_t queued_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The executable as posix_spawnp finds it: a path with "/" as it is (from
// the child's directory), a name in PATH. Empty when there is none.
std::string ResolveProgram(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  const char* env = std::getenv("PATH");
  std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + path;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return {};
    start = colon + 1;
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

  const std::string program = ResolveProgram(path_);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = 0;
  int rc = program.empty() ? ENOENT : 0;
  // The child asks for a kill when this process ends (a SIGKILL of the
  // runner leaves no daemon behind), and is forked by the thread that
  // lives as long as the process, since that signal follows the thread.
  if (rc == 0) {
    Spawner::Instance().Run([&] {
      int report[2];
      if (::pipe2(report, O_CLOEXEC) != 0) {
        rc = errno;
        return;
      }
      sigset_t all, before;
      sigfillset(&all);
      // No handler of this process may run in the child before its exec.
      ::pthread_sigmask(SIG_SETMASK, &all, &before);
      const pid_t parent = ::getpid();
      const int out = outPipe_[1], err = errPipe_[1];
      const char* dir = dir_.empty() ? nullptr : dir_.c_str();
      pid = ::fork();
      if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        int failed = 0;
        if (dir != nullptr && ::chdir(dir) != 0) {
          failed = errno;
        } else {
          ::execve(program.c_str(), argv.data(), environ);
          failed = errno;
        }
        ssize_t ignored = ::write(report[1], &failed, sizeof failed);
        (void)ignored;
        ::_exit(127);
      }
      if (pid < 0) rc = errno;
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      ::close(report[1]);
      if (pid > 0) {
        // Nothing to read once the exec has closed the child's end.
        int failed = 0;
        ssize_t n;
        while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof failed)) {
          rc = failed;
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
          pid = 0;
        }
      }
      ::close(report[0]);
    });
  }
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
