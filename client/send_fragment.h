#pragma once
// One fragment (or the closing of an output) sent for one actor to the
// daemon's Broker, waiting and retrying while the broker is too busy.
#include <utility>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::client {

class Client;

// No fragment asks to close the output. A broker that is too busy is asked
// again after 50 ms, then 1.5 times longer each time up to the first wait
// of 10 s or more, without limit. Other failures are logged ("Error sending
// envelope") and returned; an ERROR acknowledgement gives its reason as the
// error. "not connected" without a connection.
std::pair<vesk::EnvelopeAck, vesk::utils::Error> sendEnvelopeFragment(Client& client,
                                                                      const vesk::ProcessingContext* ctx,
                                                                      const std::string& output,
                                                                      const vesk::Envelope* fragment,
                                                                      const api::UUID& actor);

// The acknowledgement's reception status (NOSTATUS without one).
std::pair<vesk::EnvelopeAck_ReceptionStatus, vesk::utils::Error> SendEnvelopeFragment(
    Client& client, const api::UUID& actor, const vesk::ProcessingContext* ctx, const std::string& output,
    const vesk::Envelope& fragment);

}  // namespace vesk::client
