// envelope get <ID>: one stored envelope as JSON, whole or as the list of
// its stored fragments.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "client/api/json_forms.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/envelope/json.h"
#include "client/envelope_receiver.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/signals.h"

namespace vesk::veskctl {
namespace {

constexpr auto kCompleteLimit = std::chrono::seconds(5);

// The item encodings, most preferred first.
std::vector<api::ItemEncoding> itemEncodings(const config::Command& cmd) {
  std::vector<api::ItemEncoding> encodings;
  if (cmd.FlagBool("json-data")) encodings.push_back(api::ItemJSON);
  if (!cmd.FlagBool("no-text-data")) encodings.push_back(api::ItemText);
  encodings.push_back(api::ItemBinary);
  return encodings;
}

// The JSON of one record, or the writer's failure (nothing of a failed
// record is kept).
template <class T>
utils::Result<std::string> toJSON(const std::vector<api::ItemEncoding>& encodings, const T& record) {
  client::utils::JSONStream stream;
  if (auto err = envelope::JSONMarshalToStream(encodings, record, stream)) return err;
  return stream.TakeBuffer();
}

bool writeOut(std::string_view text) {
  std::cout << text;
  return static_cast<bool>(std::cout);
}

int getWhole(client::Client& c, const utils::Context& ctx, const api::UUID& id,
             const std::vector<api::ItemEncoding>& encodings) {
  const client::Connection conn = c.Snapshot();
  if (!conn.API || !conn.API->EnvelopeStorage) {
    Logger().Error().Msgf("receiving: {}", client::ErrNotConnected.message());
    return 1;
  }
  auto r = client::NewEnvelopeReceiverSimple(id);
  r->SetLogger(conn.Log);
  // The retrieval task of RetrieveEnvelope, on a thread of our own: it is
  // joined before the program ends, so that no task outlives the client.
  auto [rctx, stop] = utils::Context::WithCancel(ctx);
  std::thread task([&, rctx = rctx] {
    client::RetrieveInto(rctx, *conn.API->EnvelopeStorage, "account", c.ID().String(), id, r, conn.Log);
  });
  auto env = r->Complete(kCompleteLimit);
  stop();
  task.join();
  if (!env.ok()) {
    Logger().Error().Msgf("receiving: {}", env.error().message());
    return 1;
  }
  auto text = toJSON(encodings, **env);
  if (!text.ok()) {
    Logger().Error().Msg(text.error().message());
    return 1;
  }
  if (!writeOut(*text) || !std::cout.flush()) {
    Logger().Error().Msg("write error");
    return 1;
  }
  return 0;
}

int getStream(client::Client& c, const utils::Context& ctx, const api::UUID& id,
              const std::vector<api::ItemEncoding>& encodings) {
  const client::Connection conn = c.Snapshot();
  bool failed = false;
  bool first = true;
  utils::Error err;
  if (!conn.API || !conn.API->EnvelopeStorage) {
    err = client::ErrNotConnected;
  } else {
    vesk::EnvelopePosition position;
    if (!id.IsZero()) position.set_envelopeid(id.ToBytes());
    position.set_start(true);
    err = conn.API->EnvelopeStorage->Retrieve(
        ctx, "account", c.ID().String(), position,
        [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
          std::string out = first ? "[\n" : ",\n";
          first = false;
          auto text = toJSON(encodings, fp.fragment());
          if (text.ok()) {
            out += *text;
          } else {
            Logger().Error().Msg(text.error().message());
            failed = true;
          }
          if (!writeOut(out)) failed = true;
        });
  }
  if (err) {
    Logger().Error().Msgf("receiving: {}", err.message());
    failed = true;
  }
  if (!writeOut(first ? "[\n]\n" : "]\n") || !std::cout.flush()) {
    Logger().Error().Msg("write error");
    failed = true;
  }
  return failed ? 1 : 0;
}

int envelopeGet(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = ExactArgs(cmd, args, 1)) return st;
  auto id = api::UUIDFromString(args[0]);
  if (!id.ok()) return ArgsError(cmd, "invalid uuid");
  auto c = MustGetConnectedClient();
  const auto encodings = itemEncodings(cmd);
  utils::Context ctx = utils::ContextWithSignals(utils::Context::Background(), {SIGINT});
  if (cmd.FlagBool("stream")) return getStream(*c, ctx, *id, encodings);
  return getWhole(*c, ctx, *id, encodings);
}

void BuildEnvelopeGet(config::Command& envelope) {
  auto& get = envelope.AddCommand("get <ID>", "Retrieve a single envelope");
  get.AcceptArgs();
  CLI::App& app = get.app();
  app.add_flag("--stream")->description("Store a streamed version of the envelope");
  app.add_flag("--json-data")
      ->description("Enable writing the message data as json. May invalidate the checksum, use with caution.");
  app.add_flag("--no-text-data")->description("Disable writing the message data as text if possible");
  get.SetAction(envelopeGet);
}
VESKCTL_COMMANDS("envelope", "get", BuildEnvelopeGet);

}  // namespace
}  // namespace vesk::veskctl
