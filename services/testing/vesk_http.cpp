/*
 * Writes a gateway's YAML configuration, starts the binary on a newly picked port, and measures
 * the running process through Linux's /proc. Construction creates the file, later additions extend
 * it, and serving then sets the port and process that the other methods rely on. Until then a URL
 * carries port 0 and the measurements return their failure values.
 */
#include "services/testing/vesk_http.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "services/testing/account.h"
#include "services/testing/http.h"

namespace vesk::services::testing {

VeskHTTP::VeskHTTP(std::string binary, std::string dir, const TestAccount& gateway, const std::string& files,
                   const std::string& ca_file, int nats_port)
    : binary_(std::move(binary)), dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0700);
  const std::string id = gateway.ID().String();
  std::ofstream(dir_ + "/vesk-http.yaml") << "account-id: " << id << "\naccount-name: " << gateway.account().name()
                                          << "\nnats-url: nats://localhost:" << nats_port
                                          << "\ntls:\n  private-key: " << files << "/" << id << ".key"
                                          << "\n  certificate: " << files << "/" << id << ".crt"
                                          << "\n  rootca: " << ca_file << "\n";
}

VeskHTTP::~VeskHTTP() = default;

void VeskHTTP::AddConfig(const std::string& yaml) {
  // The constructor's text ends with a newline, so YAML added here without indentation starts a
  // new top-level key after the tls block.
  std::ofstream(dir_ + "/vesk-http.yaml", std::ios::app) << yaml;
}

::testing::AssertionResult VeskHTTP::Serve(std::vector<std::string> flags) {
  // Picked again on each call, so URLs built before a restart may name an old port.
  port_ = FreePort();
  // Inserted in front, so the caller's flags follow serve and its host and port.
  flags.insert(flags.begin(), {"--config", dir_ + "/vesk-http.yaml", "serve", "--http.host", "127.0.0.1",
                               "--http.port", std::to_string(port_)});
  serve_ = std::make_unique<testutils::StartedProgram>();
  testutils::ProgramRun run;
  run.binary = binary_;
  run.args = std::move(flags);
  run.env = {{"HOME", dir_}};
  run.drop_prefixes = {"VESK_HTTP_"};
  run.dir = dir_;
  if (!serve_->Start(run)) return ::testing::AssertionFailure() << "vesk-http serve did not start";
  if (!serve_->WaitForErr("\"message\":\"Listening on 127.0.0.1:" + std::to_string(port_) + "\"")) {
    return ::testing::AssertionFailure() << serve_->Err() << serve_->Out();
  }
  return ::testing::AssertionSuccess();
}

std::string VeskHTTP::URL(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VeskHTTP::Err() const { return serve_ ? serve_->Err() + serve_->Out() : std::string(); }

long VeskHTTP::KiB(const char* field) const {
  if (!serve_ || serve_->pid() <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(serve_->pid()) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB" the key is cut off, stol skips the blanks and stops before the unit,
    // giving 5120.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

bool VeskHTTP::ResetPeak() const {
  if (!serve_ || serve_->pid() <= 0) return false;
  std::ofstream out("/proc/" + std::to_string(serve_->pid()) + "/clear_refs");
  out << "5";
  // Pushes the buffered write to the kernel now, so that a refusal shows in the stream state
  // returned below.
  out.flush();
  return static_cast<bool>(out);
}

int VeskHTTP::ConnectionThreads() const {
  if (!serve_ || serve_->pid() <= 0) return -1;
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(serve_->pid()) + "/task", ec)) {
    std::string name;
    // A thread that ends before its comm file is read leaves the name empty and is not counted.
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "http-conn") ++n;
  }
  return n;
}

}  // namespace vesk::services::testing
