// libFuzzer target: OutputRequest messages as the broker's Output method
// receives them. The first byte picks the encoding (even: protobuf, odd:
// JSON), the rest is the payload. Each request that decodes goes through
// the broker's checks before storage, the identifier readers, a round trip
// through the other encoding (both methods must see the same request), and
// the envelope validator the storage keeps with each envelope, its stored
// JSON form included.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/api/busrpc/rpc.h"
#include "client/api/records.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/tools/validator.h"
#include "services/broker/checks.h"
#include "utils/error.h"

namespace {

using namespace vesk;

// Identifiers of a wrong length raise, as in the broker; anything else
// escaping is a fault.
template <class F>
void Guarded(F f) {
  try {
    f();
  } catch (const utils::Exception&) {
  }
}

void RoundTrip(const vesk::OutputRequest& req, bool json) {
  vesk::OutputRequest plain = req;
  // JSON has no room for fields the schema does not know.
  plain.DiscardUnknownFields();
  const std::string_view other = json ? "protobuf" : "json";
  auto encoded = vesk::busrpc::EncodeMessage(other, plain);
  if (!encoded.ok()) {
    // Every decoded request must encode in either form.
    __builtin_trap();
  }
  vesk::OutputRequest back;
  if (vesk::busrpc::DecodeMessage(other, *encoded, &back)) __builtin_trap();
  if (!google::protobuf::util::MessageDifferencer::Equals(plain, back)) __builtin_trap();
}

void Validate(const vesk::Envelope& fragment) {
  Guarded([&] {
    tools::EnvelopeValidator v = tools::NewEnvelopeValidator();
    v.EnvelopeID = api::MustUUIDFromBytes(fragment.id());
    (void)v.IsNext(fragment);
    (void)v.Add(fragment);
    (void)v.Check();
    // The stored form reads back as the same state.
    const std::string stored = v.MarshalJSON();
    tools::EnvelopeValidator loaded = tools::NewEnvelopeValidator();
    if (loaded.UnmarshalJSON(stored)) __builtin_trap();
    if (loaded.MarshalJSON() != stored) __builtin_trap();
    // The same fragment again, as a retried send delivers it.
    (void)loaded.Add(fragment);
    (void)loaded.Check();

    // Out of order: queued until its turn.
    tools::EnvelopeValidatorWithQueue q = tools::NewEnvelopeValidatorWithQueue();
    q.EnvelopeID = v.EnvelopeID;
    (void)q.Queue(std::make_shared<vesk::Envelope>(fragment));
  });
}

}  // namespace

// Refused strings (invalid UTF-8) are logged by the protobuf library on
// every parse: noise that only slows the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool json = (data[0] & 1) != 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  vesk::OutputRequest req;
  if (vesk::busrpc::DecodeMessage(json ? "json" : "protobuf", payload, &req)) return 0;

  Guarded([&] {
    if (req.has_context()) (void)api::GetProcessIDAsUUID(req.context());
  });
  RoundTrip(req, json);
  if (!req.has_envelope()) return 0;
  const vesk::Envelope& fragment = req.envelope();
  Guarded([&] {
    (void)api::GetIDAsUUID(fragment);
    for (const auto& id : fragment.eventids()) (void)api::MustUUIDFromBytes(id);
  });
  auto reason = broker::InvalidEventTypeReason(fragment);
  for (const auto& part : fragment.events()) {
    if (!broker::ValidEventType(part.type()) && !reason) __builtin_trap();
  }
  if (broker::HasContent(fragment) && !reason) Validate(fragment);
  return 0;
}
