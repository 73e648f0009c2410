#pragma once
// Envelopes leave a client as fragments, each one OutputRequest to the
// broker: OutputWithRetry sends one (waiting while the broker is too
// busy), SendEnvelope a whole envelope cut into fragments while it is
// still being written, and EnvelopeSender lets code add events and items
// one call at a time while a task of its own sends them.
//
//   auto err = client::SendEnvelope(ctx, env, api::EnvelopeMaxSize, client::EnvelopeSenderDefaultDelay,
//                                   client::DefaultMaxChunksByFragment, send);
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::api {
struct BrokerClient;
}  // namespace vesk::api

namespace vesk::client {

// The keep-alive delay every caller of the library passes.
inline constexpr std::chrono::nanoseconds EnvelopeSenderDefaultDelay = std::chrono::seconds(10);
// The item budget every caller passes; it limits nothing.
inline constexpr size_t DefaultMaxChunksByFragment = 1000;

using FragmentPtr = std::shared_ptr<const vesk::Envelope>;

// What the broker said of one fragment: NOSTATUS when it said nothing.
struct SendResult {
  vesk::EnvelopeAck_ReceptionStatus status = vesk::EnvelopeAck_ReceptionStatus_NOSTATUS;
  vesk::utils::Error err;
};

// Sends one fragment; with none, asks to close the output instead. The
// send ends early (with ctx's error) once ctx ends, also while it waits
// on a broker that is too busy. A keep-alive may be sent while a fragment
// send is still waiting: the function is called from two threads at once.
using SendEnvelopeFunc = std::function<SendResult(const vesk::utils::Context& ctx, FragmentPtr fragment)>;

// The acknowledgement of one fragment, when there was one, and the failure.
// An ERROR acknowledgement comes with its reason as the failure.
struct FragmentAck {
  std::optional<vesk::EnvelopeAck> ack;
  vesk::utils::Error err;
};

// How the retry waits: false when ctx ended first.
using SleepFunc = std::function<bool(const vesk::utils::Context& ctx, std::chrono::nanoseconds d)>;
bool SleepWithContext(const vesk::utils::Context& ctx, std::chrono::nanoseconds d);

// The delay after `d` between two tries on a too-busy broker: 50 ms first,
// then × 3/2 (whole nanoseconds) while under 10 s, then unchanged.
std::chrono::nanoseconds NextTooBusyDelay(std::chrono::nanoseconds d);
inline constexpr std::chrono::nanoseconds FirstTooBusyDelay = std::chrono::milliseconds(50);

// Whether err is the broker's refusal of a fragment of an envelope that it
// holds whole already: "envelope '<the fragment's ID>' is already complete".
bool IsAlreadyComplete(const vesk::utils::Error& err, const vesk::Envelope& fragment);

// Whether the envelope answered as already complete is the sender's own,
// stored and received; true takes that answer as the acknowledgement.
using OwnEnvelopeFunc = std::function<bool(const api::UUID& envelope)>;

// One OutputRequest through the broker stub (pctx: none for an emission;
// fragment: none closes the output), sent again for as long as the broker
// answers SERVERTOOBUSY. A resend of a fragment whose envelope went whole
// already (its answer lost with a connection, a daemon, a time-out) is
// answered "already complete": with `own` saying it is the sender's, that
// is the fragment's acknowledgement (ACCEPTED for the last one, RECEIVING
// before), so that the program never sends the same data again under a
// new ID. Other failures are logged "Error sending envelope" on log.
FragmentAck OutputWithRetry(const vesk::utils::Context& ctx, const api::BrokerClient& broker,
                            const vesk::ProcessingContext* pctx, const std::string& output, FragmentPtr fragment,
                            const logger::Logger& log, const SleepFunc& sleep = SleepWithContext,
                            const OwnEnvelopeFunc& own = nullptr);

// Sends the envelope, read while it is being written (a writer then waits
// once envelope::SenderIntakeBound bytes of its message are unsent), in
// fragments of about maxSize bytes, with an empty keep-alive fragment
// whenever maxDelay (0: never) passed without a send; none means the
// broker accepted it whole.
// The first failed send stops the conversion: the messages still being
// read fail with it and nothing more is sent; that failure is the result.
vesk::utils::Error SendEnvelope(const vesk::utils::Context& ctx, const envelope::EnvelopePtr& env, size_t maxSize,
                                std::chrono::nanoseconds maxDelay, size_t maxItems, SendEnvelopeFunc send);

// An envelope written one call at a time and sent by a task of its own from
// the first items on. Every operation holds the sender's lock; adding items
// waits while the send is behind by the intake bound of the message model
// (envelope::SenderIntakeBound), and Cancel ends such a wait. Not to be
// used after Close or Cancel returned.
class EnvelopeSender {
 public:
  ~EnvelopeSender();
  EnvelopeSender(const EnvelopeSender&) = delete;
  EnvelopeSender& operator=(const EnvelopeSender&) = delete;

  void SetMaxDelay(std::chrono::nanoseconds d);
  api::UUID GetID();
  // No more events; their items may still be written.
  void FreezeEventList();
  vesk::utils::Result<api::UUID> AddEvent(const std::string& eventType);
  vesk::utils::Error AddEventWithID(const api::UUID& id, const std::string& eventType);
  // To the first event of that type; raises "Invalid eventType" for a type
  // never added.
  vesk::utils::Error AddItems(const std::string& eventType, const std::vector<std::string>& items);
  // Raises "Invalid event id" for an ID never added.
  vesk::utils::Error AddEventItems(const api::UUID& id, const std::vector<std::string>& items);
  // The checksum is the one the message computes; the argument is not used.
  vesk::utils::Error CloseEvent(const api::UUID& id, api::Checksum checksum);
  void Flush() {}
  // Fails the open events with ErrEmissionCanceled, stops the sending task
  // and waits for it; an AddItems waiting for room returns that error.
  void Cancel();
  // Ends the envelope; without items ever written, sends one close request.
  vesk::utils::Error Close();
  // The status of that close request.
  vesk::EnvelopeAck_ReceptionStatus Status();

 private:
  friend std::shared_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& eventTypes,
                                                           size_t maxSize, SendEnvelopeFunc send);
  EnvelopeSender() = default;
  struct Task;

  vesk::utils::Error addEventWithID(const api::UUID& id, const std::string& eventType);
  vesk::utils::Error writeItems(size_t index, const std::vector<std::string>& items);
  void startSending();
  vesk::utils::Error waitTask();

  SendEnvelopeFunc sendEnvelope_;
  envelope::BuilderPtr builder_;
  std::unordered_map<std::string, size_t> eventIndexes_;
  std::unordered_map<api::UUID, size_t> eventIDIndexes_;
  // A closed event's slot is emptied.
  std::vector<std::optional<envelope::MessageChunkWriter>> writers_;
  std::vector<api::UUID> eventIDs_;  // beside writers_
  bool noItems_ = true;
  vesk::EnvelopeAck_ReceptionStatus status_ = vesk::EnvelopeAck_ReceptionStatus_NOSTATUS;
  size_t maxSize_ = 0;
  std::chrono::nanoseconds maxDelay_{0};
  size_t maxItems_ = DefaultMaxChunksByFragment;
  std::mutex mu_;
  std::shared_ptr<Task> task_;
  // Apart from mu_, which a waiting writer holds.
  std::mutex cancelMu_;
  bool cancelled_ = false;
  std::function<void(vesk::utils::Error)> stopSend_;
};

// A sender with one event per type, in order, its list frozen when there
// are types.
std::shared_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& eventTypes, size_t maxSize,
                                                  SendEnvelopeFunc send);

}  // namespace vesk::client
