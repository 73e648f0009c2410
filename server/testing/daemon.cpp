/*
 * Runs the built daemon as a child process and observes it through files. SetUp writes a
 * configuration into a fresh folder and runs the preparing commands one after the other, each
 * waited for; Serve then starts the long-running process. These runs go through Spawn and Wait,
 * with output in files named by tag, from which Serve learns that the daemon is ready and on which
 * port. dir_ and pid_ tell TearDown what is left to clean up.
 */
#include "server/testing/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vesk::server::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void DaemonFixture::SetUp() {
  auto db = testutils::TestDatabase::Create({.admin_dsn = admin_dsn_});
  if (!db) {
    if (testutils::InCI()) FAIL() << db.error().message();
    GTEST_SKIP() << db.error().message();
  }
  db_ = std::move(*db);
  // mkdtemp replaces the six X in place, so dir_ is taken from the buffer only after it succeeds;
  // an empty dir_ tells TearDown there is nothing to remove.
  std::string tmpl = dir_prefix_ + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) FAIL() << "mkdtemp " << tmpl;
  dir_ = tmpl;
  // The unnamed stream closes at the end of the statement, so the file is complete before a child
  // reads it.
  std::ofstream(dir_ + "/veskd.yaml") << "database:\n  dsn: \"" << db_->dsn() << "\"\ncert-dir: " << dir_
                                      << "/certs\nnats:\n  host: localhost\n  port: 0\n";
  ::mkdir((dir_ + "/certs").c_str(), 0700);
  ASSERT_EQ(Run({"key", "generate"}), 0);
  ASSERT_EQ(Run({"cert", "generate", "server-ca", "--host-defs", "localhost,127.0.0.1"}), 0);
  ASSERT_EQ(Run({"cert", "generate", "client-ca"}), 0);
  ASSERT_EQ(Run({"migrate"}), 0);
}

void DaemonFixture::TearDown() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // With an error_code, remove_all reports a file system error there instead of throwing out of
    // the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void DaemonFixture::Serve(std::vector<std::string> flags) {
  flags.insert(flags.begin(), "serve");
  // Kept in pid_ before the checks below, so TearDown also ends a daemon that never became ready.
  pid_ = Spawn(std::move(flags), "serve");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(WaitForLog("Server started, now waiting for a signal", std::chrono::seconds(60))) << Log();
  std::smatch m;
  // The match refers into this string, which must therefore outlive it; a temporary would not do.
  std::string log = Log();
  static const std::regex kListening("Listening for client connections on localhost:([0-9]+)");
  ASSERT_TRUE(std::regex_search(log, m, kListening)) << log;
  nats_port_ = std::stoi(m[1]);
}

int DaemonFixture::Terminate() {
  ::kill(pid_, SIGTERM);
  int st = Wait(pid_);
  // Wait has reaped the child and its number may be reused, so TearDown must not signal it.
  pid_ = -1;
  return st;
}

std::string DaemonFixture::Log() const { return ReadFile(dir_ + "/serve.err"); }

bool DaemonFixture::WaitForLog(const std::string& part, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Has(Log(), part); }, limit);
}

pid_t DaemonFixture::Spawn(std::vector<std::string> args, const std::string& tag) {
  args.insert(args.begin(), {VESKD_BINARY, "--config", dir_ + "/veskd.yaml"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Filled completely before pointers are taken below, since growing the vector moves its strings.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VESKD_", 0) != 0) envs.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string out = dir_ + "/" + tag + ".out", err = dir_ + "/" + tag + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int DaemonFixture::Wait(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  using Clock = std::chrono::steady_clock;
  int st = 0;
  auto end = Clock::now() + limit;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit status is at most 255, so the ranges cannot meet: exit 3 gives 3, SIGTERM (15) gives
  // 1015.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

}  // namespace vesk::server::testing
