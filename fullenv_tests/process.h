#pragma once
// Child processes of the environment: a long-running one (the daemon)
// started, signalled and waited for, with its output logged line by line;
// and the exit failure of any child.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::fullenv {

// "exit status N", or "signal: NAME" when a signal ended the child (its
// exit code is then -1).
struct ExitError : vesk::utils::ErrorNode {
  int code = 0;
  int signal = 0;
};
vesk::utils::Error NewExitError(int wait_status);
// The child's exit code when err is an exit failure.
const ExitError* AsExitError(const vesk::utils::Error& err);

// Spawn attributes that give a child the signals a program starts with:
// nothing blocked, and INT, TERM, QUIT, HUP and PIPE at their defaults
// (this process may block or ignore them). destroy when done.
struct ChildSpawnAttr {
  ChildSpawnAttr();
  ~ChildSpawnAttr();
  ChildSpawnAttr(const ChildSpawnAttr&) = delete;
  ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;
  posix_spawnattr_t attr;
};

// "process already finished".
extern const vesk::utils::Error ErrProcessDone;

class ChildProcess {
 public:
  // path: run as posix_spawnp does (a name is looked up in PATH; a path
  // with "/" is taken from dir).
  ChildProcess(std::string path, std::vector<std::string> args, std::string dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& Path() const { return path_; }
  // Before Start: the read end of a pipe from the child's standard output
  // or error; the caller reads it to its end and closes it.
  vesk::utils::Result<int> StdoutPipe();
  vesk::utils::Result<int> StderrPipe();
  // Runs f on a thread of the child's, joined by Wait (and the destructor).
  void AddReader(std::function<void()> f);

  vesk::utils::Error Start();
  pid_t Pid() const { return pid_; }
  // Sends sig unless the child was reaped: a reaped child's number may
  // belong to another process by now.
  vesk::utils::Error Signal(int sig) { return SignalIf(sig, {}); }
  // Signal, with before run first under the same lock: a step that
  // announces the signal never runs once the child is reaped.
  // ErrProcessDone when it was reaped.
  vesk::utils::Error SignalIf(int sig, const std::function<void()>& before);
  // Waits for the end, marks the child reaped, joins the readers; the
  // exit failure when the status is not 0. Only the first call waits.
  vesk::utils::Error Wait();
  bool Reaped() const;

 private:
  std::string path_, dir_;
  std::vector<std::string> args_;
  int outPipe_[2] = {-1, -1};
  int errPipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  mutable std::mutex mu_;  // reaped_, against Signal
  bool reaped_ = false;
  bool waited_ = false;
  vesk::utils::Error waitResult_;
  std::mutex waitMu_;
  std::vector<std::thread> readers_;
};

// Logs every line of the child's standard output and error at info, as
// "-- NAME: out -- LINE" and "-- NAME: err -- LINE"; a line longer than
// 65536 bytes is logged cut, and the pipes are read to their end. Call it
// after the child is prepared, before it is started.
// Each text of secrets is logged as "***".
// watch, when set, sees every line as logged, from the pipes' own
// threads, and a null line at the end of each of the two pipes.
using LineWatcher = std::function<void(const std::string* line)>;
vesk::utils::Error captureCmdOutputs(const std::string& name, ChildProcess& child, const logger::Logger& log,
                                     std::vector<std::string> secrets = {}, LineWatcher watch = {});

}  // namespace vesk::fullenv
