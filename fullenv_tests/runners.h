#pragma once
// The managed programs of an environment: a client account run as a
// `vesk-client serve` child, as another command line, or as a Client of
// this process; and an HTTP gateway run as a `vesk-http serve` child.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/logger/logger.h"
#include "fullenv_tests/cmdrunner.h"
#include "fullenv_tests/fullenv.h"
#include "fullenv_tests/process.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
}

namespace vesk::fullenv {

// The texts of one kind of child in its start and stop messages.
struct childTexts {
  std::string alreadyRunning;  // "client '%s' already running"
  std::string notRunning;      // "client '%s' is not running"
  std::string label;           // "Client" or "HTTP", in the escalation lines
  std::string outputPrefix;    // "client-" or "http-"
  std::string program;         // "vesk-client" or "vesk-http", in Run's texts
  std::string readyLine;       // what the program logs once it serves
};

// How long a start waits for a child's ready line; a child still running
// then counts as started.
inline constexpr auto kChildReadyLimit = std::chrono::seconds(30);

// What the client and gateway runners share: one child at a time, started
// and stopped with an escalation from the interrupt to SIGQUIT (after 1 s)
// and to a kill (1 s later).
class childRunner : public program {
 public:
  childRunner(std::string dirname, std::string configFile, std::string bin, std::string name, logger::Logger log,
              std::vector<std::string> secrets, childTexts texts);
  ~childRunner() override;

  bool Running() const override { return running_; }
  // The executable and its arguments: "--config" CFG, then extra.
  std::pair<std::string, std::vector<std::string>> buildArgs(const std::vector<std::string>& extra) const;
  // Runs buildArgs(extra) in the runner's directory to its end.
  vesk::utils::Error Run(const std::vector<std::string>& extra) const;
  std::string ConfigPath() const { return dirname_ + "/" + configFile_; }
  const std::string& Dirname() const { return dirname_; }

 protected:
  // Starts the child and waits until it logs texts_.readyLine (when
  // waitReady) or ends, at most kChildReadyLimit: a child that ended is
  // the start's error ("vesk-http 'gw' ended at its start: exit status 1").
  vesk::utils::Error startChild(const std::string& path, const std::vector<std::string>& args, bool waitReady);
  vesk::utils::Error stopChild();

  std::string dirname_, configFile_, bin_, name_;
  logger::Logger log_;
  std::vector<std::string> secrets_;
  childTexts texts_;
  std::shared_ptr<ChildProcess> cmd_;
  bool running_ = false;
};

class clientRunner final : public childRunner {
 public:
  // D/client-NAME, "vesk-client.yaml".
  clientRunner(const FullEnv& env, clientSettings settings);
  ~clientRunner() override;

  ProgramSettings Settings() const override { return {settings_.autostart, 0}; }
  vesk::utils::Error Setup(const CmdRunner& ctl) override;
  vesk::utils::Error Start() override;
  vesk::utils::Error Stop() override;
  std::string ClientConfigPath() const override { return ConfigPath(); }
  const clientSettings& settings() const { return settings_; }
  // The in-process client, from Setup on; none for a child.
  std::shared_ptr<client::Client> InClient() const { return inClient_; }

 private:
  vesk::utils::Error setupInProcess();
  vesk::utils::Error registerInProcess(const CmdRunner& ctl);
  vesk::utils::Error registerChild(const CmdRunner& ctl);

  clientSettings settings_;
  std::shared_ptr<client::Client> inClient_;
};

class httpRunner final : public childRunner {
 public:
  // D/http-NAME, "vesk-http.yaml".
  httpRunner(const FullEnv& env, std::string name, bool autostart);
  ProgramSettings Settings() const override { return {autostart_, 0}; }
  vesk::utils::Error Setup(const CmdRunner& ctl) override;
  vesk::utils::Error Start() override;
  vesk::utils::Error Stop() override { return stopChild(); }
  std::string ClientConfigPath() const override { return {}; }

 private:
  bool autostart_;
};

}  // namespace vesk::fullenv
