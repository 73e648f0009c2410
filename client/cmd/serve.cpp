// serve, emit and request.
#include <signal.h>

#include <cstdio>
#include <string>

#include "client/actor.h"
#include "client/client.h"
#include "client/cmd/cmd.h"
#include "client/emission.h"
#include "client/utils/signal_context.h"
#include "utils/signals.h"

namespace vesk::client::cmd {

namespace {

using vesk::utils::Context;
using vesk::utils::Error;

// The signal name out of a signal context's cause ("caught signal: terminated").
std::string SignalOf(const Context& ctx) {
  const std::string cause = ctx.Cause().message();
  const std::string prefix = "caught signal: ";
  return cause.rfind(prefix, 0) == 0 ? cause.substr(prefix.size()) : cause;
}

// The configured actor named by its ID or its name.
std::shared_ptr<Actor> FindEmitter(Client& c, const std::string& arg) {
  api::UUID id;
  if (!id.SetString(arg)) return c.GetActor(id);
  return c.GetActorByName(arg);
}

// A started client for one transfer; shut down on every path.
struct Started {
  std::shared_ptr<Client> client;
  ~Started() {
    if (client) client->Shutdown();
  }
};

// Steps shared by emit and request: the started client, the emitter and
// the envelope; a status other than 0 when a step failed.
int Prepare(Started& started, const std::string& emitter, const std::string& input, std::shared_ptr<Actor>& actor,
            envelope::EnvelopePtr& env) {
  const logger::Logger& log = Logger();
  // Its actors are served by `serve`: a one-shot client that also served
  // them would take their jobs and, on leaving, mark them down.
  auto c = GetClient(false, nullptr, false);
  if (!c.ok()) {
    log.Error().Err(c.error()).Msg("Error initializing");
    return 1;
  }
  if (Error err = (*c)->Startup(false)) {
    log.Error().Err(err).Msg("Error starting client");
    (*c)->Shutdown();
    return 1;
  }
  started.client = c.value();
  actor = FindEmitter(*started.client, emitter);
  if (!actor) {
    log.Error().Msgf("No such emitter: {}", emitter);
    return 1;
  }
  auto loaded = loadEnvelope(input);
  if (!loaded.ok()) {
    log.Error().Err(loaded.error()).Msg("Error loading envelope");
    return 1;
  }
  env = loaded.value();
  return 0;
}

}  // namespace

int doServe() {
  const logger::Logger& log = Logger();
  auto c = GetClient(false);
  if (!c.ok()) {
    log.Error().Err(c.error()).Msg("Error initializing");
    return 1;
  }
  std::shared_ptr<Client> client = c.value();
  if (Error err = client->Startup(true)) {
    log.Error().Err(err).Msg("Error starting");
    client->Shutdown();
    return 1;
  }
  log.Info().Msg("Now Running");
  Context signals = vesk::utils::ContextWithSignals(Context::Background(), {SIGINT, SIGTERM});
  // Whichever comes first: a signal or the client stopping by itself.
  auto [either, wake] = Context::WithCancel(signals);
  Context done = client->Done();
  uint64_t hook = done.OnDone(wake);
  either.Wait();
  done.RemoveOnDone(hook);
  if (signals.Done()) {
    log.Info().Msgf("Signal '{}' caught, shutting down", SignalOf(signals));
    client->Shutdown();
    return 0;
  }
  wake();
  log.Info().Msg("The client stopped by itself");
  return 1;
}

int doEmit(const std::string& emitter, const std::string& input, bool wait) {
  Started started;
  std::shared_ptr<Actor> actor;
  envelope::EnvelopePtr env;
  if (int st = Prepare(started, emitter, input, actor, env)) return st;
  auto [ctx, release] = client::utils::CtxWithSignal(Context::Background(), {SIGINT, SIGTERM});
  struct Release {
    Context::CancelFunc f;
    ~Release() { f(); }
  } released{release};
  auto em = actor->Emit(wait ? ctx : Context::Background(), env);
  if (!em.ok()) {
    Logger().Error().Err(em.error()).Msg("Error sending");
    return 1;
  }
  // The result on standard output: the ID that names the envelope in
  // `veskctl ps`, then, when waiting, the state its process ended in.
  std::printf("%s\n", env->ID().String().c_str());
  std::fflush(stdout);
  if (!wait) {
    (*em)->Close();
    return 0;
  }
  Error done = (*em)->WaitCompletion();
  auto state = (*em)->FinalState();
  (*em)->Close();
  if (state) {
    std::printf("%s\n", vesk::Process_Status_Name(state->status()).c_str());
    std::fflush(stdout);
  }
  if (done) {
    Logger().Error().Err(done).Msg("Waiting for the end of the process failed");
    return 1;
  }
  return 0;
}

int doRequest(const std::string& emitter, const std::string& input, const std::string& output, bool indent) {
  auto [ctx, release] = client::utils::CtxWithSignal(Context::Background(), {SIGINT, SIGTERM});
  struct Release {
    Context::CancelFunc f;
    ~Release() { f(); }
  } released{release};
  const logger::Logger& log = Logger();
  Started started;
  std::shared_ptr<Actor> actor;
  envelope::EnvelopePtr env;
  if (int st = Prepare(started, emitter, input, actor, env)) return st;
  auto response = actor->Request(ctx, env);
  if (!response.ok()) {
    log.Error().Err(response.error()).Msg("Request, or waiting for the response, failed");
    return 1;
  }
  if (Error err = saveEnvelope(ctx, response.value(), output, indent)) {
    log.Error().Err(err).Msg("could not save response");
    return 1;
  }
  if (output != "-") log.Info().Msgf("Saved response to {}", output);
  return 0;
}

}  // namespace vesk::client::cmd
