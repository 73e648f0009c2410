// The two demonstration emitters.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client/actor.h"
#include "client/demo/demo.h"
#include "client/emission.h"
#include "client/errors.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"

namespace vesk::client::demo {

namespace {

using vesk::utils::Context;
using vesk::utils::Error;

// One text message in an envelope of its own, emitted; the failure is
// only logged.
void EmitText(const std::shared_ptr<Actor>& actor, const std::string& type, const std::string& text) {
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage(type, text)});
  Error err = env.ok() ? Error() : env.error();
  if (!err) {
    // Emit returns only once the sending task has its result, so the caller's loop is held for the
    // whole send. The background context is never cancelled, so stopping an emitter does not cut
    // short a send in progress.
    auto em = actor->Emit(Context::Background(), env.value());
    if (!em.ok()) err = em.error();
  }
  if (err) actor->Log.Error().Err(err).Msg("send failed");
}

// A period must be positive: a zero one would make the sending loop spin
// without ever waiting (and so never see its stop).
Error PositiveSetting(const char* key, int64_t value) {
  if (value > 0) return {};
  return Error::WithCause(fmt::format("the setting '{}' must be positive, got {}", key, value), ErrSettings);
}

}  // namespace

// Signals the task without waiting for it, which works because the detached thread captured copies
// and never touches this object.
CounterEmitter::~CounterEmitter() {
  if (quit_) quit_();
}

Error CounterEmitter::Startup() {
  // With count_ at 101 and limit_ at 100 there is nothing to send: no thread starts and quit_
  // stays empty, hence the test before each call of it.
  if (limit_ < count_) return {};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  quit_ = cancel;
  // The task owns what it uses: it may still be sending after Shutdown.
  std::thread([actor = actor_, interval = interval_, limit = limit_, count = count_, quit = ctx]() mutable {
    for (;;) {
      // The wait comes before the send, so the first number leaves one interval after the start.
      // Each new wait begins after the previous send, whose duration therefore adds to the gap.
      if (quit.WaitFor(std::chrono::milliseconds(interval))) return;
      EmitText(actor, "demo.count", std::to_string(count));
      actor->Log.Info().Msgf("sent {}", count);
      ++count;
      // The limit is inclusive: from 0 with a limit of 2, the loop sends 0, 1 and 2, then ends by
      // itself.
      if (count > limit) return;
    }
  }).detach();
  return {};
}

Error CounterEmitter::Shutdown() {
  if (quit_) quit_();
  return {};
}

vesk::utils::Result<std::shared_ptr<ActorService>> NewCounterEmitter(std::shared_ptr<Actor> actor,
                                                                    const Settings& settings) {
  int64_t interval = settings.MustIntD("interval", 1);
  if (Error err = PositiveSetting("interval", interval)) return err;
  int64_t offset = settings.MustIntD("offset", 0);
  int64_t limit = settings.MustIntD("limit", 100);
  return std::shared_ptr<ActorService>(std::make_shared<CounterEmitter>(std::move(actor), interval, offset, limit));
}

// Lets Shutdown wait for the loop with a time limit, which std::thread::join cannot do.
struct HelloWorldEmitter::LoopEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

HelloWorldEmitter::~HelloWorldEmitter() { Shutdown(); }

// Needs a Shutdown between two starts: assigning to task_ while it is still joinable would
// terminate the program.
Error HelloWorldEmitter::Startup() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  quit_ = cancel;
  ended_ = std::make_shared<LoopEnd>();
  // The task owns what it uses: it may outlive a Shutdown that gave up.
  task_ = std::thread([actor = actor_, message = message_, interval = interval_, quit = ctx, end = ended_] {
    // Its destructor reports the end on whichever path leaves the lambda.
    struct Mark {
      std::shared_ptr<LoopEnd> end;
      ~Mark() {
        std::lock_guard lock(end->mu);
        end->ended = true;
        end->cv.notify_all();
      }
    } mark{end};
    auto period = std::chrono::milliseconds(interval);
    auto next = std::chrono::steady_clock::now() + period;
    for (int64_t counter = 0;;) {
      if (quit.WaitFor(next - std::chrono::steady_clock::now())) return;
      // Deadlines advance by whole periods from the start, so sending time does not accumulate as
      // drift. With a period of 1000 and a send lasting from 1000 to 3300, the tick due at 2000
      // goes out late at 3300, next moves to 3000 and then 4000, and the tick of 3000 is lost.
      next += period;
      // A tick missed while sending is dropped, as a ticker does.
      while (next <= std::chrono::steady_clock::now()) next += period;
      std::string text = fmt::format("{} - {}", message, ++counter);
      actor->Log.Info().Str("msg", text).Msg("Sending message");
      EmitText(actor, "demo.simplemessage", text);
    }
  });
  return {};
}

Error HelloWorldEmitter::Shutdown() {
  if (quit_) quit_();
  // Covers an emitter never started or already shut down, and a call from the task itself, which
  // cannot join itself.
  if (!task_.joinable() || task_.get_id() == std::this_thread::get_id()) return {};
  bool ended;
  {
    std::unique_lock lock(ended_->mu);
    // The predicate is checked before waiting, so a loop that ended earlier is noticed at once.
    ended = ended_->cv.wait_for(lock, kLoopStopLimit, [&] { return ended_->ended; });
  }
  if (ended) {
    task_.join();
  } else {
    actor_->Log.Warn().Msg("The sending loop did not stop; leaving it");
    // Detaching leaves task_ no longer joinable, so destroying the emitter does not terminate the
    // program.
    task_.detach();
  }
  return {};
}

vesk::utils::Result<std::shared_ptr<ActorService>> NewHelloWorldEmitter(std::shared_ptr<Actor> actor,
                                                                       const Settings& settings) {
  std::string message = settings.MustString("message");
  int64_t interval = settings.MustIntD("interval", 1000);
  if (Error err = PositiveSetting("interval", interval)) return err;
  return std::shared_ptr<ActorService>(
      std::make_shared<HelloWorldEmitter>(std::move(actor), std::move(message), interval));
}

void RegisterServices() {
  RegisterActorService("demo.counter", NewCounterEmitter);
  RegisterActorService("demo.hello", NewHelloWorker);
  RegisterActorService("demo.helloworld", NewHelloWorldEmitter);
  RegisterActorService("demo.print-to-console", NewPrintToConsoleConsumer);
  RegisterActorService("demo.relay", NewRelayWorker);
}

}  // namespace vesk::client::demo
