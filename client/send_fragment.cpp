#include "client/send_fragment.h"

#include <chrono>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/client.h"

namespace vesk::client {

using vesk::utils::Error;

std::pair<vesk::EnvelopeAck, Error> sendEnvelopeFragment(Client& client, const vesk::ProcessingContext* ctx,
                                                         const std::string& output, const vesk::Envelope* fragment,
                                                         const api::UUID& actor) {
  Connection c = client.Snapshot();
  if (!c.API) return {vesk::EnvelopeAck(), ErrNotConnected};
  api::BrokerClient broker = c.API->NewBroker(actor.String());
  std::chrono::nanoseconds delay = std::chrono::milliseconds(50);
  for (;;) {
    vesk::OutputRequest req;
    if (ctx != nullptr) *req.mutable_context() = *ctx;
    req.set_output(output);
    if (fragment != nullptr) {
      *req.mutable_envelope() = *fragment;
    } else {
      req.set_close(true);
    }
    auto ack = broker.Output(req);
    if (!ack.ok()) {
      const ::busrpc::Error* rpc = busrpc::AsRPCError(ack.error());
      if (rpc != nullptr && rpc->type() == ::busrpc::Error::SERVERTOOBUSY) {
        std::this_thread::sleep_for(delay);
        if (delay < std::chrono::seconds(10)) delay = delay * 3 / 2;
        continue;
      }
      c.Log.Error().Err(ack.error()).Msg("Error sending envelope");
      return {vesk::EnvelopeAck(), ack.error()};
    }
    if (ack->status() == vesk::EnvelopeAck::ERROR) return {*ack, Error::New(ack->reason())};
    return {*ack, Error()};
  }
}

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> SendEnvelopeFragment(Client& client, const api::UUID& actor,
                                                                         const vesk::ProcessingContext* ctx,
                                                                         const std::string& output,
                                                                         const vesk::Envelope& fragment) {
  auto [ack, err] = sendEnvelopeFragment(client, ctx, output, &fragment, actor);
  return {ack.status(), err};
}

}  // namespace vesk::client
