// The demonstration workers and the consumer.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client/demo/demo.h"
#include "client/errors.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/processing_context.h"

namespace vesk::client::demo {

namespace {

using vesk::utils::Error;

// Tasks started by one job, counted so that the job can wait for them; the
// tasks hold it, so it outlives a job that returned without waiting.
class TaskGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Finish() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

Error HelloWorker::Process(std::shared_ptr<ActorProcessingContext> ctx) {
  auto in = ctx->GetEnvelope("default");
  if (!in.ok()) return in.error();
  auto opened = envelope::NewOpenedEnvelope();
  if (!opened.ok()) return opened.error();
  envelope::BuilderPtr out = opened.value();
  // The result has room for one, so the task never blocks on a job that
  // gave up waiting for it.
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> sent = result->get_future();
  std::thread([ctx, out, result] { result->set_value(ctx->Send("default", out)); }).detach();

  Error err = envelope::ForEachMessage(**in, [&](const envelope::MessagePtr& msg) -> Error {
    auto w = envelope::NewMessageChunkWriter(msg->MsgType());
    if (!w.ok()) return w.error();
    if (Error e = out->Add(w->message)) return e;
    Error e = envelope::ForEachChunkString(*msg, [&](std::string text) {
      return w->writer->WriteString("Hello " + text);
    });
    if (e) return e;
    return w->writer->Close();
  });
  if (err) {
    out->CloseWithError(err);
    return err;
  }
  if (Error e = out->Close()) return e;
  if (Error e = sent.get()) return Error::New(fmt::format("could not send the envelope: {}", e.message()));
  return {};
}

vesk::utils::Result<std::shared_ptr<ActorService>> NewHelloWorker(std::shared_ptr<Actor>, const Settings&) {
  return std::shared_ptr<ActorService>(std::make_shared<HelloWorker>());
}

Error PrintToConsoleConsumer::Process(std::shared_ptr<ActorProcessingContext> ctx) {
  auto tasks = std::make_shared<TaskGroup>();
  for (const auto& input : ctx->Request.inputs()) {
    auto env = ctx->GetEnvelope(input.name());
    if (!env.ok()) return env.error();
    Error err = envelope::ForEachMessage(**env, [&](const envelope::MessagePtr& msg) -> Error {
      tasks->Add();
      // Each task owns the context, the message and the group: the job may
      // return at an error before the tasks end.
      std::thread([ctx, msg, tasks] {
        Error e = envelope::ForEachChunkString(*msg, [&](std::string text) {
          ctx->Log.Info().Msgf("print-to-console - {}: {}", msg->MsgType(), text);
          return Error();
        });
        if (e) ctx->Log.Error().Err(e).Msg("error reading message");
        tasks->Finish();
      }).detach();
      return Error();
    });
    if (err) return err;
  }
  tasks->Wait();
  return {};
}

vesk::utils::Result<std::shared_ptr<ActorService>> NewPrintToConsoleConsumer(std::shared_ptr<Actor>,
                                                                            const Settings&) {
  return std::shared_ptr<ActorService>(std::make_shared<PrintToConsoleConsumer>());
}

Error RelayWorker::Process(std::shared_ptr<ActorProcessingContext> ctx) {
  if (ctx->Context.WaitFor(interval_)) return {};
  while (!hold_.empty() && ::access(hold_.c_str(), F_OK) != 0) {
    if (ctx->Context.WaitFor(std::chrono::milliseconds(10))) return {};
  }
  // A forward that failed fails the job: ended as done, its envelope would
  // be dropped while the job reports success.
  if (Error err = ctx->ForwardInput("default", "default")) {
    ctx->Log.Error().Err(err).Msg("Something wrong happened.");
    return err;
  }
  ctx->Log.Info().Msg("Successfully forwarded the envelope");
  return {};
}

vesk::utils::Result<std::shared_ptr<ActorService>> NewRelayWorker(std::shared_ptr<Actor>, const Settings& settings) {
  const int64_t seconds = settings.MustIntD("processing-duration", 1);
  if (seconds < 0) {
    return Error::WithCause(fmt::format("the setting 'processing-duration' must not be negative, got {}", seconds),
                            ErrSettings);
  }
  const char* hold = std::getenv("VESK_TEST_HOLD_RELAY");
  return std::shared_ptr<ActorService>(
      std::make_shared<RelayWorker>(std::chrono::seconds(seconds), hold != nullptr ? hold : ""));
}

}  // namespace vesk::client::demo
