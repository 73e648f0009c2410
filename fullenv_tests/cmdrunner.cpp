/*
 * Runs external programs to their end and turns the result into text and an error. RunCommand does
 * the work: it starts the child with both output streams on one pipe, drains the pipe and then
 * collects the exit status. RunReadOutput puts the fixed arguments in front, calls it, and logs
 * and wraps a failure; Run, MustRun and RunReadLastLine build on that. RunReadAndFindSubmatch
 * calls RunCommand directly, so it logs nothing.
 */
#include "fullenv_tests/cmdrunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fullenv_tests/process.h"

extern char** environ;

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += args[i];
  }
  return s;
}

// Splits at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and empty output
// gives one empty piece. Callers must expect that trailing piece.
std::vector<std::string> SplitLines(const std::string& out) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) {
      pieces.push_back(out.substr(start));
      break;
    }
    pieces.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return pieces;
}

}  // namespace

CmdRunner::Output RunCommand(const std::string& path, const std::vector<std::string>& args, const std::string& dir) {
  CmdRunner::Output r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.err = Error::New(fmt::format("pipe: {}", std::strerror(errno)));
    return r;
  }
  std::vector<std::string> argv_s = args;
  argv_s.insert(argv_s.begin(), path);
  // These pointers lead into argv_s, so argv_s must be complete before they are taken and must
  // outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = 0;
  ChildSpawnAttr sa;
  int rc = ::posix_spawnp(&pid, path.c_str(), &fa, &sa.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    r.err = Error::New(fmt::format("could not start {}: {}", path, std::strerror(rc)));
    return r;
  }
  char buf[16384];
  // Drained before waitpid: a child whose output fills the pipe would block in its write and never
  // exit. End of file comes only when every write end is closed, which is why the parent has
  // closed its own above.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Anything but a normal exit with status 0 is a failure, death by a signal included; the output
  // read until then stays in r.out.
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) r.err = NewExitError(st);
  return r;
}

CmdRunner CmdRunner::WithSecrets(std::vector<std::string> secrets) const {
  CmdRunner c = *this;
  for (auto& s : secrets) c.Secrets.push_back(std::move(s));
  return c;
}

std::vector<std::string> CmdRunner::makeArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = Args;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string CmdRunner::hide(std::string text) const {
  for (const auto& s : Secrets) {
    // An empty text is found at every position and would scatter stars through the result.
    if (s.empty()) continue;
    // The search resumes after the three stars just written. Otherwise a secret such as "*" would
    // be found again in its own replacement and the loop would never end.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

CmdRunner::Output CmdRunner::RunReadOutput(const std::vector<std::string>& extra) const {
  const auto args = makeArgs(extra);
  Output r = RunCommand(Command, args, Dir);
  const std::string joined = hide(Join(args));
  if (r.err) {
    Log.Info().Msgf("error running '{}': {}", joined, hide(r.out));
    r.err = Error::WithCause(fmt::format("could not run '{}': {}", joined, hide(r.err.message())), r.err);
  }
  return r;
}

Error CmdRunner::Run(const std::vector<std::string>& extra) const {
  Output r = RunReadOutput(extra);
  if (r.err) return r.err;
  Log.Info().Msgf("{}: {}", hide(Join(makeArgs(extra))), hide(r.out));
  return {};
}

Result<std::string> CmdRunner::RunReadLastLine(const std::vector<std::string>& extra) const {
  Output r = RunReadOutput(extra);
  if (r.err) return r.err;
  auto pieces = SplitLines(r.out);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return std::string();
}

CmdRunner::Submatches CmdRunner::RunReadAndFindSubmatch(const std::string& pattern,
                                                        const std::vector<std::string>& extra) const {
  Submatches s;
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    s.err = Error::New(fmt::format("invalid pattern '{}': {}", pattern, re.error()));
    return s;
  }
  const auto args = makeArgs(extra);
  Output r = RunCommand(Command, args, Dir);
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
  auto pieces = SplitLines(r.out);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!re.Match(*it, 0, it->size(), RE2::UNANCHORED, found.data(), static_cast<int>(found.size()))) continue;
    std::vector<std::string> caps;
    // A group that took no part in the match has null data and is stored as an empty string, so
    // positions stay aligned: (a)|(b) on "b" gives {"", "b"}.
    for (int g = 1; g <= groups; ++g) caps.emplace_back(found[static_cast<size_t>(g)].data() ? std::string(found[static_cast<size_t>(g)]) : std::string());
    s.matches.push_back(std::move(caps));
  }
  if (r.err) {
    s.err = Error::WithCause(fmt::format("could not run '{}': {}", hide(Join(args)), r.err.message()), r.err);
  }
  return s;
}

void CmdRunner::MustRun(const std::vector<std::string>& extra) const {
  if (Error err = Run(extra)) throw vesk::utils::Exception(err);
}

}  // namespace vesk::fullenv
