/*
 * Sends a fragment through the client's own method: SendEnvelopeFragment goes through
 * sendEnvelopeFragment, which copies the fragment, calls the client and unpacks its answer into a
 * plain acknowledgement and error.
 */
#include "client/send_fragment.h"

#include "client/client.h"
#include "client/envelope_sender.h"

namespace vesk::client {

using vesk::utils::Error;

// The client's own sender, never given up.
std::pair<vesk::EnvelopeAck, Error> sendEnvelopeFragment(Client& client, const vesk::ProcessingContext* ctx,
                                                         const std::string& output, const vesk::Envelope* fragment,
                                                         const api::UUID& actor) {
  // The client gets a copy of its own, so the caller's fragment need not outlive the call; null
  // stays null.
  FragmentPtr f = fragment != nullptr ? std::make_shared<vesk::Envelope>(*fragment) : nullptr;
  FragmentAck a = client.sendEnvelopeFragment(vesk::utils::Context::Background(), ctx, output, std::move(f), actor);
  // Without an acknowledgement a default one is returned, so callers must look at the error first.
  return {a.ack.value_or(vesk::EnvelopeAck()), a.err};
}

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> SendEnvelopeFragment(Client& client, const api::UUID& actor,
                                                                         const vesk::ProcessingContext* ctx,
                                                                         const std::string& output,
                                                                         const vesk::Envelope& fragment) {
  auto [ack, err] = sendEnvelopeFragment(client, ctx, output, &fragment, actor);
  return {ack.status(), err};
}

}  // namespace vesk::client
