/*
 * Runs a program as a child process in one of three ways: to its end, on a pseudo-terminal with
 * scripted answers, or left running under a StartedProgram. The first and last share Spawn, which
 * directs the outputs to files in a temporary directory, and WaitFor, which turns the wait status
 * into one number. With files in place of pipes, a program that writes a lot does not block when
 * nobody reads. The terminal run forks by itself and collects output from the master side. The
 * directory is removed after the outputs have been read, for a StartedProgram in its destructor.
 */
#include "testutils/program/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vesk::testutils {

namespace {

// A file that does not exist or cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of the run: this one without the dropped names, with the
// given ones.
std::vector<std::string> EnvOf(const ProgramRun& run) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = run.env.count(name) != 0;
    // rfind(p, 0) == 0 tests for a prefix. With drop_prefixes {"PG"} and env {"PGHOST":
    // "localhost"}, an inherited PGPORT is gone, while PGHOST is added below with the new value; a
    // name given with an empty value is dropped here and not added again.
    for (const auto& p : run.drop_prefixes) drop = drop || name.rfind(p, 0) == 0;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : run.env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  return envs;
}

// The pointers lead into the strings' own buffers, so the vector must outlive their use and not be
// changed meanwhile. The null at the end is what exec needs to find the end of the list.
std::vector<char*> PointersOf(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program with its input, outputs in scratch; -1 when it
// could not start. With held (and run.hold_input), standard input is a
// pipe whose write end *held receives.
pid_t Spawn(const ProgramRun& run, const std::string& scratch, int* held = nullptr) {
  const std::string in = scratch + "/in", out = scratch + "/out", err = scratch + "/err";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child opens it.
  std::ofstream(in) << run.input;
  int pipe_fds[2] = {-1, -1};
  const bool hold = held != nullptr && run.hold_input;
  // O_CLOEXEC keeps the write end out of the child; a copy there would prevent the program from
  // ever seeing the end of its input. The dup2 onto 0 yields a descriptor without that flag.
  if (hold && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  std::vector<std::string> envs = EnvOf(run);
  std::vector<char*> envp = PointersOf(envs);
  std::vector<std::string> args = run.args;
  args.insert(args.begin(), run.binary);
  std::vector<char*> argv = PointersOf(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (hold) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!run.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, run.dir.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so run.binary has to be a path.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The read end now belongs to the child alone. The write end passes to the caller, who must
  // close it, or is closed here when nothing was started.
  if (hold) {
    ::close(pipe_fds[0]);
    if (rc != 0) {
      ::close(pipe_fds[1]);
    } else {
      *held = pipe_fds[1];
    }
  }
  return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    // Exit status 3 gives 3, and death by SIGKILL (9) gives 1009, so the two kinds cannot be
    // confused: exit statuses end at 255.
    if (w == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    // Looked at after waitpid, so a program that has already ended keeps its status even when the
    // limit has passed.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ProgramOutcome RunProgram(const ProgramRun& run) {
  ProgramOutcome r;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/program-run.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return r;
  const std::string scratch = tmpl;
  pid_t pid = Spawn(run, scratch);
  if (pid > 0) {
    r.status = WaitFor(pid, run.limit);
    // Read even after a timeout, so a killed program still shows what it wrote.
    r.out = Slurp(scratch + "/out");
    r.err = Slurp(scratch + "/err");
  }
  std::system(("rm -rf " + scratch).c_str());
  return r;
}

ProgramOutcome RunProgramOnTerminal(const ProgramRun& run, const std::vector<TerminalStep>& steps) {
  ProgramOutcome r;
  char tmpl[] = "/tmp/program-run.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return r;
  const std::string scratch = tmpl;
  const std::string err = scratch + "/err";
  // Everything the child needs is made before the fork.
  std::vector<std::string> envs = EnvOf(run);
  std::vector<char*> envp = PointersOf(envs);
  std::vector<std::string> args = run.args;
  args.insert(args.begin(), run.binary);
  std::vector<char*> argv = PointersOf(args);

  int master = -1;
  // In the child, the new terminal becomes descriptors 0, 1 and 2 and the controlling terminal.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::system(("rm -rf " + scratch).c_str());
    return r;
  }
  if (pid == 0) {
    if (!run.err_on_terminal) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    // 127 is the status shells use for a command that could not be run; a failed execve gives it
    // too.
    if (!run.dir.empty() && ::chdir(run.dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  // from marks the end of the last match in r.out. After "Name: " has matched "Name:", it is 5, so
  // a second step expecting "Name:" needs a new occurrence. Output is kept whole, so a text that
  // arrives split over two reads is still found.
  size_t step = 0, from = 0;
  bool open = true, late = false;
  while (open) {
    // Answer every step whose text has shown.
    while (step < steps.size()) {
      size_t at = r.out.find(steps[step].expect, from);
      if (at == std::string::npos) break;
      from = at + steps[step].expect.size();
      const std::string& send = steps[step].send;
      // The terminal may take only part of the text at once, so the rest is offered again.
      for (size_t done = 0; done < send.size();) {
        ssize_t n = ::write(master, send.data() + done, send.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ++step;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the check of the remaining time then ends the
    // loop.
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    // The terminal's other side closed: the program has ended (EIO).
    if (n <= 0) {
      open = false;
    } else {
      r.out.append(buf, static_cast<size_t>(n));
    }
  }
  int st = 0;
  // A late program is killed and reaped with status left at -1; what it showed until then stays in
  // r.out.
  if (late) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  } else if (::waitpid(pid, &st, 0) == pid) {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  }
  ::close(master);
  r.err = Slurp(err);
  std::system(("rm -rf " + scratch).c_str());
  return r;
}

bool StartedProgram::Start(const ProgramRun& run) {
  char tmpl[] = "/tmp/program-started.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  scratch_ = tmpl;
  // input_ is set only for a run with hold_input; otherwise it stays -1 and the input comes from
  // the scratch file.
  pid_ = Spawn(run, scratch_, &input_);
  if (pid_ > 0 && input_ >= 0 && !run.input.empty()) Write(run.input);
  return pid_ > 0;
}

bool StartedProgram::Write(const std::string& text) const {
  if (input_ < 0) return false;
  // A pipe may accept less than asked, so the loop goes on from done. An interrupted write is
  // repeated, other failures give false with part of the text possibly written.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The child is killed and reaped before its directory is removed, so it no longer writes there.
StartedProgram::~StartedProgram() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (!scratch_.empty()) std::system(("rm -rf " + scratch_).c_str());
}

std::string StartedProgram::Out() const { return Slurp(scratch_ + "/out"); }
std::string StartedProgram::Err() const { return Slurp(scratch_ + "/err"); }

bool StartedProgram::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole file is read again every 20 ms. The text is looked for before the clock, so one
  // already there is found even with a limit of 0.
  while (Err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void StartedProgram::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int StartedProgram::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int st = WaitFor(pid_, limit);
  // The process is reaped and its number may be given to another one, so Signal and the destructor
  // must not use it any more. A second Wait returns -1. The scratch directory stays, so Out and
  // Err still work.
  pid_ = -1;
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  return st;
}

}  // namespace vesk::testutils
