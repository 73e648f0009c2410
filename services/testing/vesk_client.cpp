/*
 * Writes the client's YAML configuration into its folder and launches the binary there, both for
 * single commands and for the long-running serve. One builder prepares each launch, so both kinds
 * get the same folder and environment. A restart replaces the process object but first saves its
 * standard error, which is how the output adds up across restarts.
 */
#include "services/testing/vesk_client.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace vesk::services::testing {

VeskClient::VeskClient(std::string binary, std::string dir, const std::string& account, int nats_port,
                       const std::string& actors)
    : binary_(std::move(binary)), dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0700);
  std::ofstream(dir_ + "/vesk-client.yaml") << "account-name: " << account << "\nnats-url: nats://localhost:"
                                            << nats_port << "\nactors:\n"
                                            << actors;
}

VeskClient::~VeskClient() = default;

testutils::ProgramRun VeskClient::Command(std::vector<std::string> args, std::string input) const {
  testutils::ProgramRun run;
  run.binary = binary_;
  run.args = std::move(args);
  run.dir = dir_;
  run.input = std::move(input);
  run.drop_prefixes = {"VESKC_"};
  run.env = env_;
  return run;
}

::testing::AssertionResult VeskClient::Serve() {
  // Must come before the next assignment, which destroys the old process object along with its
  // output.
  if (serve_) earlier_ += serve_->Err();
  serve_ = std::make_unique<testutils::StartedProgram>();
  if (!serve_->Start(Command({"serve"}))) return ::testing::AssertionFailure() << "vesk-client serve did not start";
  if (!serve_->WaitForErr("Now Running")) return ::testing::AssertionFailure() << serve_->Err();
  return ::testing::AssertionSuccess();
}

int VeskClient::Kill() {
  if (!serve_) return -1;
  serve_->Signal(SIGKILL);
  // The object stays in place after the kill, so ServeErr can still read its output.
  return serve_->Wait();
}

std::string VeskClient::ServeErr() const { return earlier_ + (serve_ ? serve_->Err() : std::string()); }

bool VeskClient::WaitForServeErr(const std::string& text) const { return serve_ && serve_->WaitForErr(text); }

}  // namespace vesk::services::testing
