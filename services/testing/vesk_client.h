#pragma once
// The built vesk-client of one account, in a folder of its own: its
// configuration written, its commands run, and `serve` started, killed and
// started again as an operator's supervisor would.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutils/program/program.h"

namespace vesk::services::testing {

class VeskClient {
 public:
  // `actors`: the YAML of the configuration's "actors" map, indented by
  // two spaces; the folder is made.
  VeskClient(std::string binary, std::string dir, const std::string& account, int nats_port,
             const std::string& actors);
  ~VeskClient();

  const std::string& dir() const { return dir_; }
  // Set in the environment of every command from now on (test hooks).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  testutils::ProgramRun Command(std::vector<std::string> args, std::string input = {}) const;
  testutils::ProgramOutcome Run(std::vector<std::string> args, std::string input = {}) const {
    return testutils::RunProgram(Command(std::move(args), std::move(input)));
  }

  // Starts `serve` and waits until its actors run.
  ::testing::AssertionResult Serve();
  // kill -9 of serve; its status as StartedProgram::Wait gives it.
  int Kill();
  // What every serve so far wrote to its standard error, in order.
  std::string ServeErr() const;
  bool WaitForServeErr(const std::string& text) const;

 private:
  std::string binary_, dir_;
  std::unique_ptr<testutils::StartedProgram> serve_;
  std::string earlier_;  // the standard error of the serves before
  std::map<std::string, std::string> env_;
};

}  // namespace vesk::services::testing
