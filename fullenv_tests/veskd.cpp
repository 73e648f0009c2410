// The daemon: its initialisation, its process and its readiness.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fullenv_tests/fullenv.h"
#include "utils/file.h"

namespace vesk::fullenv {

using vesk::utils::Error;
namespace fs = std::filesystem;

namespace {

// What `veskd serve` logs once every service has started.
constexpr const char* kVeskdServingLine = "Server started, now waiting for a signal";
// From the start to that line; the probe itself gives up after 5 s.
constexpr auto kServingTimeout = std::chrono::seconds(30);

}  // namespace

void FullEnv::assertNoError(const Error& err) const {
  if (t) {
    t(err);
    return;
  }
  if (err) log.Error().Err(err).Msg("unexpected error");
}

Error FullEnv::SetupServer() {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "--debug"}, {"key", "generate"}, {"cert", "generate", "server-ca"}, {"cert", "generate", "client-ca"}}) {
    if (Error err = Veskd.WithSecrets(secrets()).Run(args)) return err;
  }
  return StartVeskd();
}

Error FullEnv::StartVeskd() {
  const std::string conf = dirname + "/veskd.yaml", certs = dirname + "/certs/veskd";
  auto child = std::make_shared<ChildProcess>(binary("veskd"),
                                              std::vector<std::string>{"--config", conf, "--cert-dir", certs, "serve"},
                                              dirname);
  // The daemon serves once it says so: the control tool reaches it as
  // soon as its NATS server listens, before its services have started.
  struct Serving {
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    int ended = 0;  // pipes at their end
  };
  auto serving = std::make_shared<Serving>();
  LineWatcher watch = [serving](const std::string* line) {
    std::lock_guard lock(serving->mu);
    if (line == nullptr) {
      ++serving->ended;
    } else if (line->find(kVeskdServingLine) != std::string::npos) {
      serving->served = true;
    } else {
      return;
    }
    serving->cv.notify_all();
  };
  if (Error err = captureCmdOutputs("veskd", *child, log, secrets(), watch)) return err;
  if (Error err = child->Start()) return err;
  veskd = child;
  log.Info().Msg("veskd started");
  const auto started = std::chrono::steady_clock::now();

  auto stop = [&]() {
    if (Error err = StopVeskd()) log.Error().Msgf("error shutting down the server: {}", err.message());
  };

  const std::string fake_certs = dirname + "/ctl/fakectl.certs", fake_conf = dirname + "/ctl/fakectl.yaml";
  std::error_code ec;
  fs::remove(fake_certs, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New(fmt::format("remove {}: {}", fake_certs, ec.message()));
  }
  if (Error err = utils::WriteFileAtomic(fake_conf, "account-name: fakectl\nnats-url: " + daemonURL() + "\n", 0600)) {
    stop();
    return err;
  }

  // The last --config wins: the probe acts as "fakectl", never as "ctl".
  const CmdRunner probe = VeskCtl.WithSecrets(secrets());
  for (;;) {
    auto line = probe.RunReadLastLine({"--config", fake_conf, "key", "generate"});
    if (line.ok()) {
      if (line->find("Successfully generated a key") != std::string::npos) {
        std::unique_lock lock(serving->mu);
        serving->cv.wait_until(lock, started + kServingTimeout, [&] { return serving->served || serving->ended == 2; });
        if (serving->served) {
          log.Info().Msg("veskd ready");
          return {};
        }
        const bool ended = serving->ended == 2;
        lock.unlock();
        if (ended) {
          // The stop reaps it and logs how it ended.
          stop();
          return Error::New("veskd ended before serving");
        }
        log.Error().Msgf("veskd did not start its services within {} seconds. Stopping it",
                         std::chrono::duration_cast<std::chrono::seconds>(kServingTimeout).count());
        stop();
        return Error::New("veskd did not start its services in time");
      }
      stop();
      return Error::New(fmt::format("veskct key generate returned a non-expected last line: '{}'", *line));
    }
    bool ended;
    {
      std::lock_guard lock(serving->mu);
      ended = serving->ended == 2;
    }
    if (ended) {
      // Gone already: no use probing it for the rest of the 5 s.
      stop();
      return Error::WithCause("veskd ended before serving", line.error());
    }
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
      log.Error().Msg("could not contact the vesk server after 5 seconds. Stopping it");
      stop();
      return Error::WithCause(
          fmt::format("could not reach the veskd. Last veskctl error/line was: {} - {}", line.error().message(), ""),
          line.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Error FullEnv::StopVeskd() {
  std::shared_ptr<ChildProcess> child = veskd;
  if (!child) return {};
  assertNoError(child->Signal(SIGINT));

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Each step acts only while the daemon is not reaped; its log line is
  // written under the child's lock, so nothing is said after the wait.
  std::thread escalation([&]() {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(3), [&] { return ended; })) return;
    Error err = child->SignalIf(SIGQUIT, [&] {
      log.Error().Msg("Veskd still running (deadlocked ?). Attempting a SIGQUIT");
    });
    if (err.Is(ErrProcessDone)) return;
    if (err) {
      Error kill_err = child->SignalIf(SIGKILL, [&] {
        log.Error().Msgf("SIGQUIT failed with '{}', killing the process.", err.message());
      });
      if (!kill_err.Is(ErrProcessDone)) assertNoError(kill_err);
      return;
    }
    if (cv.wait_for(lock, std::chrono::seconds(1), [&] { return ended; })) return;
    Error kill_err = child->SignalIf(SIGKILL, [&] { log.Error().Msg("Veskd still running. Killing it"); });
    if (!kill_err.Is(ErrProcessDone)) assertNoError(kill_err);
  });
  Error err = child->Wait();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  escalation.join();
  // Reaped: never signalled again, also after a failure.
  veskd.reset();
  return err;
}

}  // namespace vesk::fullenv
