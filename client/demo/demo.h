#pragma once
// The demonstration services: "demo.counter" and "demo.helloworld"
// (emitters), "demo.hello" and "demo.relay" (workers),
// "demo.print-to-console" (consumer).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "client/services.h"
#include "client/settings.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client::demo {

// Adds the five service types to the actor-service registry; a name already
// there raises "ActorService '<name>' already registered". Call once at start.
void RegisterServices();

// Sends "offset" .. "limit" (both included) as "demo.count" texts, one per
// "interval" milliseconds, then stops by itself.
class CounterEmitter final : public ActorService, public StartupShutdown {
 public:
  CounterEmitter(std::shared_ptr<Actor> actor, int64_t interval, int64_t offset, int64_t limit)
      : actor_(std::move(actor)), interval_(interval), offset_(offset), limit_(limit), count_(offset) {}
  ~CounterEmitter() override;
  std::string TypeName() const override { return "*demo.CounterEmitter"; }
  vesk::utils::Error Startup() override;
  // Stops the task at its next wait; a send in progress is not awaited.
  vesk::utils::Error Shutdown() override;

 private:
  std::shared_ptr<Actor> actor_;
  int64_t interval_, offset_, limit_, count_;
  vesk::utils::Context::CancelFunc quit_;
};
vesk::utils::Result<std::shared_ptr<ActorService>> NewCounterEmitter(std::shared_ptr<Actor> actor,
                                                                    const Settings& settings);

// Answers each input message with one of the same type whose chunks are
// the input's, each prefixed with "Hello ".
class HelloWorker final : public ActorService, public ActorProcessService {
 public:
  std::string TypeName() const override { return "*demo.HelloWorker"; }
  vesk::utils::Error Process(std::shared_ptr<ActorProcessingContext> ctx) override;
};
vesk::utils::Result<std::shared_ptr<ActorService>> NewHelloWorker(std::shared_ptr<Actor> actor,
                                                                 const Settings& settings);

// Sends "<message> - <n>" as "demo.simplemessage" every "interval"
// milliseconds, n counting from 1.
class HelloWorldEmitter final : public ActorService, public StartupShutdown {
 public:
  HelloWorldEmitter(std::shared_ptr<Actor> actor, std::string message, int64_t interval)
      : actor_(std::move(actor)), message_(std::move(message)), interval_(interval) {}
  ~HelloWorldEmitter() override;
  std::string TypeName() const override { return "*demo.HelloWorldEmitter"; }
  vesk::utils::Error Startup() override;
  // Waits for a send in progress, then for the task to end; a task that
  // has not ended after kLoopStopLimit is left to the process's end, so
  // that it never holds up the client's shutdown.
  vesk::utils::Error Shutdown() override;

  static constexpr std::chrono::seconds kLoopStopLimit{5};

 private:
  struct LoopEnd;
  std::shared_ptr<Actor> actor_;
  std::string message_;
  int64_t interval_;
  vesk::utils::Context::CancelFunc quit_;
  std::shared_ptr<LoopEnd> ended_;
  std::thread task_;
};
vesk::utils::Result<std::shared_ptr<ActorService>> NewHelloWorldEmitter(std::shared_ptr<Actor> actor,
                                                                       const Settings& settings);

// Logs every chunk of every input as "print-to-console - <type>: <text>".
class PrintToConsoleConsumer final : public ActorService, public ActorProcessService {
 public:
  std::string TypeName() const override { return "*demo.PrintToConsoleConsumer"; }
  vesk::utils::Error Process(std::shared_ptr<ActorProcessingContext> ctx) override;
};
vesk::utils::Result<std::shared_ptr<ActorService>> NewPrintToConsoleConsumer(std::shared_ptr<Actor> actor,
                                                                            const Settings& settings);

// Forwards its input after "processing-duration" seconds; a failed
// forward fails the job, a job cancelled first ends done.
// VESK_TEST_HOLD_RELAY="<file>": each job then also waits until the file
// exists, so that a test strikes while the worker is surely at work.
class RelayWorker final : public ActorService, public ActorProcessService {
 public:
  explicit RelayWorker(std::chrono::seconds interval, std::string hold = {})
      : interval_(interval), hold_(std::move(hold)) {}
  std::string TypeName() const override { return "*demo.RelayWorker"; }
  vesk::utils::Error Process(std::shared_ptr<ActorProcessingContext> ctx) override;

 private:
  std::chrono::seconds interval_;
  std::string hold_;
};
vesk::utils::Result<std::shared_ptr<ActorService>> NewRelayWorker(std::shared_ptr<Actor> actor,
                                                                 const Settings& settings);

}  // namespace vesk::client::demo
