#pragma once
// Reading an envelope back from the envelope storage while it arrives: a
// Reception is the rebuilder that the fragments feed, with the lock under
// which its feeders work; an EnvelopeReceiver follows one reception (its
// status, the event types once known, the items of each event as they
// come, the complete envelope as one wire record).
//
//   auto r = client->RetrieveEnvelope(ctx, "account", accountID, envelopeID);
//   auto env = r->Complete(std::chrono::seconds(30));
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/envelope/fragments.h"
#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::api {
struct EnvelopeStorageClient;
}  // namespace vesk::api

namespace vesk::client {

using FragmentPtr = std::shared_ptr<const vesk::Envelope>;

extern const vesk::utils::Error ErrTimeout;             // "Timeout"
extern const vesk::utils::Error ErrReceptionError;      // "Reception error"
extern const vesk::utils::Error ErrWrongStatus;         // "Receiver is done receiving"
extern const vesk::utils::Error ErrIncompleteEnvelope;  // "Incomplete envelope"

// A rebuilder and the lock that its Add and Cancel calls are made under,
// shared by the retrieval task that feeds it and the receivers over it.
struct Reception {
  explicit Reception(const api::UUID& envelopeID) : builder(envelopeID) {}
  std::mutex mu;
  envelope::BuilderFromFragment builder;

  vesk::utils::Error Add(FragmentPtr fragment);
  vesk::utils::Error Cancel(vesk::utils::Error err);
  // Complete, read once done: the feeders set it before done closes.
  bool Complete();
  envelope::BuilderPtr Envelope() const { return builder.Envelope(); }
  vesk::utils::Context Done() const { return builder.Done(); }
};
using ReceptionPtr = std::shared_ptr<Reception>;

// The items of one event handed over one at a time, with no buffer. Next
// gives none once the queue is closed: by its feeding task at the end of
// the event (or on any failure), or by the consumer, which stops the task.
class ItemQueue {
 public:
  std::optional<envelope::Chunk> Next();
  void Close();

  // The feeding side: false once closed.
  bool Put(envelope::Chunk item);
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<envelope::Chunk> slot_;
  bool closed_ = false;
};
using ItemQueuePtr = std::shared_ptr<ItemQueue>;

// Every operation takes the receiver's lock, except WaitCompletion and
// Done; queries first take in what the rebuilder has received since.
class EnvelopeReceiver : public std::enable_shared_from_this<EnvelopeReceiver> {
 public:
  EnvelopeReceiver(const EnvelopeReceiver&) = delete;
  EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;
  ~EnvelopeReceiver();

  api::UUID ID() const { return id_; }
  const std::string& Input() const { return input_; }
  const ReceptionPtr& GetReception() const { return reception_; }

  vesk::utils::Error AddFragment(FragmentPtr fragment);
  vesk::EnvelopeAck_ReceptionStatus Status();
  vesk::utils::Error LastError();
  // None until the message list was read to its end.
  std::optional<std::vector<std::string>> EventTypes();
  std::optional<std::vector<std::string>> WaitEventTypes(std::chrono::nanoseconds timeout);
  // PartialEvents once the types are known and there are some; else none.
  std::vector<vesk::Event> Events();
  // Per message: ID, type, final item count (0 until read to its end) and
  // checksum; no items.
  std::vector<vesk::Event> PartialEvents();
  // What has arrived, at most max items; never waits. A read failure
  // gives nothing (see Status and LastError).
  std::vector<envelope::Chunk> NextItems(const std::string& eventType, int max);
  std::vector<envelope::Chunk> NextEventItems(const api::UUID& id, int max);
  // A task reads the event into the queue until its end or a failure. An
  // unknown type gives a closed queue, and a logged error line.
  ItemQueuePtr GetItemChan(const std::string& eventType);
  bool WaitCompletion(std::chrono::nanoseconds timeout);
  vesk::utils::Context Done() const { return reception_->Done(); }
  // Every remaining item, each event whole in one part.
  vesk::utils::Result<std::shared_ptr<vesk::Envelope>> Complete(std::chrono::nanoseconds timeout);
  vesk::utils::Error Finalize();
  void SetError(vesk::utils::Error err);
  // Ends the reception with "EnvelopeReceiver Cancel".
  void Cancel();
  // Where the receiver's own error lines go (none by default).
  void SetLogger(logger::Logger log);

 private:
  friend std::shared_ptr<EnvelopeReceiver> NewEnvelopeReceiverSimple(const api::UUID& id);
  friend vesk::utils::Result<std::shared_ptr<EnvelopeReceiver>> NewEnvelopeReceiverFromBuilder(
      const std::string& input, ReceptionPtr reception);
  EnvelopeReceiver(std::string input, ReceptionPtr reception);

  // Under mu_.
  vesk::utils::Error refresh();
  void recordError(vesk::utils::Error err);
  void waitEventTypes(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout);
  std::vector<envelope::Chunk> nextEventItems(envelope::ChunkReader* reader, const api::UUID& id, int max);

  const api::UUID id_;
  const std::string input_;
  ReceptionPtr reception_;
  std::vector<envelope::MessagePtr> messages_;
  std::optional<std::vector<std::string>> eventTypes_;
  std::map<std::string, api::UUID> eventsByType_;
  std::unordered_map<api::UUID, std::shared_ptr<envelope::ChunkReader>> readers_;
  std::unordered_map<api::UUID, uint64_t> itemCounters_;
  std::unordered_map<api::UUID, uint64_t> itemCount_;
  vesk::EnvelopeAck_ReceptionStatus status_ = vesk::EnvelopeAck_ReceptionStatus_NOSTATUS;
  vesk::utils::Error lastError_;
  logger::Logger log_;
  std::mutex mu_;
  std::condition_variable cond_;
};
using EnvelopeReceiverPtr = std::shared_ptr<EnvelopeReceiver>;

std::shared_ptr<EnvelopeReceiver> NewEnvelopeReceiverSimple(const api::UUID& id);
// Takes what the rebuilder holds already; a failure then cancels the
// reception with it and is returned.
vesk::utils::Result<std::shared_ptr<EnvelopeReceiver>> NewEnvelopeReceiverFromBuilder(const std::string& input,
                                                                                      ReceptionPtr reception);

// The task of RetrieveEnvelope, on the calling thread: feeds r with the
// envelope's fragments streamed from its start until the stream ends. A
// fragment that r refuses ends the stream, and r keeps that failure.
void RetrieveInto(const vesk::utils::Context& ctx, const api::EnvelopeStorageClient& storage,
                  const std::string& clientKind, const std::string& clientID, const api::UUID& envelopeID,
                  const std::shared_ptr<EnvelopeReceiver>& r, const logger::Logger& log);

}  // namespace vesk::client
