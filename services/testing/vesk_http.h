#pragma once
// The built vesk-http of a gateway account, in a folder of its own: its
// configuration written and `serve` started on a free port of 127.0.0.1,
// as an operator runs it beside veskd serve.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutils/program/program.h"

namespace vesk::services::testing {

class TestAccount;

class VeskHTTP {
 public:
  // The account's certificate and key are the files its connection wrote
  // under `files` ("<id>.crt", "<id>.key"); `ca_file` is the server CA.
  // The folder is made.
  VeskHTTP(std::string binary, std::string dir, const TestAccount& gateway, const std::string& files,
           const std::string& ca_file, int nats_port);
  ~VeskHTTP();

  // Appends to the configuration file (before Serve), e.g. its "actors".
  void AddConfig(const std::string& yaml);
  // Starts `serve` with the flags and waits until it listens.
  ::testing::AssertionResult Serve(std::vector<std::string> flags = {});
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"; "ws" for the web-socket scheme.
  std::string URL(const std::string& path, const std::string& scheme = "http") const;
  std::string Err() const;
  // A field of the serving program's /proc status in KiB ("VmRSS",
  // "VmHWM"); -1 if unknown.
  long KiB(const char* field) const;
  // Starts the peak resident size (VmHWM) afresh; false when refused.
  bool ResetPeak() const;
  // How many of its threads serve a connection now.
  int ConnectionThreads() const;

 private:
  std::string binary_, dir_;
  int port_ = 0;
  std::unique_ptr<testutils::StartedProgram> serve_;
};

}  // namespace vesk::services::testing
