#pragma once
// veskctl against `veskd serve` as a new user runs it: the built program,
// a configuration file for a USER account "ctl" stored and accepted the
// way the daemon fixtures do it, and nothing of the caller's VESKCTL_
// variables.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "services/testing/serve.h"
#include "testutils/program/program.h"

namespace vesk::veskctl {

class CtlServeTest : public services::testing::ServeFixture {
 protected:
  CtlServeTest() : ServeFixture("/tmp/veskctl-e2e-") {}

  // Serves and writes <dir>/veskctl.yaml for the account "ctl".
  void ServeWithCtl() {
    Serve();
    if (HasFatalFailure()) return;
    ctl_ = NewAccount("ctl", vesk::Account::USER);
    ASSERT_NE(ctl_, nullptr);
    const std::string id = ctl_->ID().String();
    cfg_ = dir_ + "/veskctl.yaml";
    std::ofstream(cfg_) << "account-id: " << id << "\n"
                        << "account-name: ctl\n"
                        << "nats-url: nats://localhost:" << nats_port_ << "\n"
                        << "tls:\n"
                        << "  private-key: " << dir_ << "/" << id << ".key\n"
                        << "  certificate: " << dir_ << "/" << id << ".crt\n"
                        << "  rootca: " << dir_ << "/certs/ServerCA.crt\n";
  }

  testutils::ProgramRun CtlRun(std::vector<std::string> args, std::string input = {}) const {
    args.insert(args.begin(), {"--config", cfg_});
    return {.binary = VESKCTL_BINARY,
            .args = std::move(args),
            .env = {{"HOME", dir_}},
            .drop_prefixes = {"VESKCTL_"},
            .dir = dir_,
            .input = std::move(input)};
  }
  testutils::ProgramOutcome Ctl(std::vector<std::string> args, std::string input = {}) const {
    return testutils::RunProgram(CtlRun(std::move(args), std::move(input)));
  }

  std::unique_ptr<services::testing::TestAccount> ctl_;
  std::string cfg_;
};

inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The words of a table line (cells hold no blanks there).
inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace vesk::veskctl
