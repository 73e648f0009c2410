/*
 * Rebuilds an envelope from its fragments and lets callers read it while it is still arriving.
 * Fragments enter through AddFragment or, from a retrieval task, straight into the shared
 * Reception; refresh then takes new messages from the rebuilder into the receiver's own tables,
 * and the queries run it before they answer. The client's methods start retrieval tasks on their
 * own threads and return without waiting for the stream. A failure cancels the reception, which
 * ends the waits on it. Where both locks are needed, the receiver's mu_ is taken before the
 * reception's mu.
 */
#include "client/envelope_receiver.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/log_fields.h"
#include "client/api/vesk.services.h"
#include "client/client.h"

namespace vesk::client {

using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;
using namespace std::chrono_literals;

const Error ErrTimeout = Error::New("Timeout");
const Error ErrReceptionError = Error::New("Reception error");
const Error ErrWrongStatus = Error::New("Receiver is done receiving");
const Error ErrIncompleteEnvelope = Error::New("Incomplete envelope");

// ---- Reception

Error Reception::Add(FragmentPtr fragment) {
  std::lock_guard lk(mu);
  return builder.Add(std::move(fragment));
}

Error Reception::Cancel(Error err) {
  std::lock_guard lk(mu);
  return builder.Cancel(std::move(err));
}

bool Reception::Complete() {
  std::lock_guard lk(mu);
  return builder.Complete();
}

// ---- ItemQueue

std::optional<envelope::Chunk> ItemQueue::Next() {
  std::unique_lock lk(mu_);
  // Waits for an item or the end; spurious wakeups are absorbed by the predicate.
  cv_.wait(lk, [&] { return slot_.has_value() || closed_; });
  // Closing wins over a filled slot: an item that was put but not yet taken is dropped, and its
  // Put returns false.
  if (closed_) return std::nullopt;
  auto item = std::move(slot_);
  // A moved-from optional still holds a value, so without the reset Put would go on seeing a full
  // slot and never return.
  slot_.reset();
  // Wakes the Put that is waiting for its item to be taken.
  cv_.notify_all();
  return item;
}

void ItemQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Both sides wait on the same condition, so everyone is woken: a blocked Next gives none and a
  // blocked Put gives false.
  cv_.notify_all();
}

// Waits twice: first for an empty slot, then for the consumer to empty it again. The feeder is
// therefore never more than one item ahead of the consumer.
bool ItemQueue::Put(envelope::Chunk item) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !slot_.has_value() || closed_; });
  if (closed_) return false;
  slot_ = std::move(item);
  cv_.notify_all();
  // No buffer: the item is handed over once the consumer took it.
  cv_.wait(lk, [&] { return !slot_.has_value() || closed_; });
  // Also false when the consumer took this item and closed the queue before this thread woke, so
  // false does not prove that the item was lost.
  return !closed_;
}

bool ItemQueue::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- EnvelopeReceiver

EnvelopeReceiver::EnvelopeReceiver(std::string input, ReceptionPtr reception)
    : id_(reception->Envelope()->ID()), input_(std::move(input)), reception_(std::move(reception)) {}

EnvelopeReceiver::~EnvelopeReceiver() = default;

std::shared_ptr<EnvelopeReceiver> NewEnvelopeReceiverSimple(const api::UUID& id) {
  // Uses new because make_shared cannot reach the private constructor, which is open to this
  // friend function only.
  return std::shared_ptr<EnvelopeReceiver>(new EnvelopeReceiver("", std::make_shared<Reception>(id)));
}

Result<std::shared_ptr<EnvelopeReceiver>> NewEnvelopeReceiverFromBuilder(const std::string& input,
                                                                         ReceptionPtr reception) {
  std::shared_ptr<EnvelopeReceiver> r(new EnvelopeReceiver(input, std::move(reception)));
  // Declared after r, so on the error return the mutex is unlocked before the receiver that owns
  // it is destroyed.
  std::unique_lock lk(r->mu_);
  if (auto err = r->refresh()) {
    r->reception_->Cancel(err);
    return err;
  }
  return r;
}

void EnvelopeReceiver::SetLogger(logger::Logger log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

// Needs mu_ held. A later error replaces an earlier one in lastError_. Cancelling the reception
// ends WaitCompletion, and the notify ends waitEventTypes, which stops on ERROR.
void EnvelopeReceiver::recordError(Error err) {
  status_ = vesk::EnvelopeAck::ERROR;
  // Copied here because the next step moves err away.
  lastError_ = err;
  reception_->Cancel(std::move(err));
  cond_.notify_all();
}

// Needs mu_ held. Takes each message the rebuilder can give without waiting, then settles the
// status. It can run any number of times, since a message is appended once and the type list is
// built once.
Error EnvelopeReceiver::refresh() {
  // The first query or fragment moves the status on, so a receiver that has got nothing yet
  // already reports RECEIVING.
  if (status_ == vesk::EnvelopeAck::NOSTATUS) status_ = vesk::EnvelopeAck::RECEIVING;
  const envelope::BuilderPtr env = reception_->Envelope();
  for (;;) {
    auto next = env->NextMessage(false);
    if (!next.ok()) {
      // ErrEOF means that the message list is complete, not that the items are; any other error is
      // a failure of the reception.
      if (!next.error().Is(envelope::ErrEOF)) {
        recordError(next.error());
        return next.error();
      }
      if (!eventTypes_) {
        std::vector<std::string> types;
        for (const auto& m : messages_) {
          types.push_back(m->MsgType());
          // A later message of the same type overwrites the earlier one. For types a, b, a the
          // list keeps all three, while "a" leads to the third message; the first is then
          // reachable by its ID only.
          eventsByType_[m->MsgType()] = m->ID();
        }
        eventTypes_ = std::move(types);
        cond_.notify_all();
      }
      break;
    }
    // No message for now, but the list has not ended: a later refresh goes on from here.
    if (!*next) break;
    const envelope::MessagePtr& m = *next;
    messages_.push_back(m);
    // One reader per message is kept for the receiver's lifetime, so successive reads go on where
    // the last one stopped.
    readers_[m->ID()] = std::shared_ptr<envelope::ChunkReader>(m->ChunkReader());
  }
  // Complete is set before done closes, by whoever feeds the rebuilder.
  if (status_ != vesk::EnvelopeAck::ERROR && status_ != vesk::EnvelopeAck::ACCEPTED && reception_->Done().Done() &&
      reception_->Complete()) {
    // Reached only from a status other than ERROR, so a recorded failure is not turned into
    // success by fragments that complete the envelope afterwards.
    status_ = vesk::EnvelopeAck::ACCEPTED;
    cond_.notify_all();
  }
  return Error();
}

Error EnvelopeReceiver::AddFragment(FragmentPtr fragment) {
  std::unique_lock lk(mu_);
  // A refused fragment is recorded here; a failure that refresh meets is recorded by refresh
  // itself.
  if (auto err = reception_->Add(std::move(fragment))) {
    recordError(err);
    return err;
  }
  return refresh();
}

vesk::EnvelopeAck_ReceptionStatus EnvelopeReceiver::Status() {
  std::lock_guard lk(mu_);
  // The returned error can be ignored here and in the other queries, because refresh has already
  // put it into status_ and lastError_.
  refresh();
  return status_;
}

Error EnvelopeReceiver::LastError() {
  std::lock_guard lk(mu_);
  refresh();
  return lastError_;
}

std::optional<std::vector<std::string>> EnvelopeReceiver::EventTypes() {
  std::lock_guard lk(mu_);
  refresh();
  return eventTypes_;
}

// Needs lk to hold mu_; the wait releases it, so other calls can proceed meanwhile. Returns with
// the lock held again, and with the types still unset on timeout or error.
void EnvelopeReceiver::waitEventTypes(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout) {
  if (eventTypes_ || timeout.count() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A rebuilder fed by its own task wakes nobody: look again now and then.
  while (!eventTypes_ && status_ != vesk::EnvelopeAck::ERROR) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Sleeps at most 5ms, and never past the deadline: if nothing wakes it, a 12ms timeout sleeps
    // about 5, 5 and 2ms.
    cond_.wait_until(lk, std::min(deadline, now + 5ms));
    refresh();
  }
}

std::optional<std::vector<std::string>> EnvelopeReceiver::WaitEventTypes(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  refresh();
  waitEventTypes(lk, timeout);
  return eventTypes_;
}

std::vector<vesk::Event> EnvelopeReceiver::PartialEvents() {
  std::lock_guard lk(mu_);
  refresh();
  std::vector<vesk::Event> events;
  events.reserve(messages_.size());
  for (const auto& m : messages_) {
    vesk::Event& e = events.emplace_back();
    e.set_id(m->ID().ToBytes());
    e.set_type(m->MsgType());
    // itemCount_ gets an entry only when a read meets the event's end, so a partly read event
    // reports 0 and not the number read so far.
    auto c = itemCount_.find(m->ID());
    e.set_itemcount(c == itemCount_.end() ? 0 : c->second);
    e.set_checksum(m->Checksum().AsUint32());
  }
  return events;
}

std::vector<vesk::Event> EnvelopeReceiver::Events() {
  {
    // The lock is confined to this block because PartialEvents takes mu_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lk(mu_);
    refresh();
    if (!eventTypes_ || eventTypes_->empty()) return {};
  }
  return PartialEvents();
}

std::vector<envelope::Chunk> EnvelopeReceiver::NextItems(const std::string& eventType, int max) {
  api::UUID id;
  {
    std::lock_guard lk(mu_);
    refresh();
    // eventsByType_ is filled once the whole message list is known. Until then each type counts as
    // unknown here, even if its message has arrived; NextEventItems finds it by ID earlier.
    auto it = eventsByType_.find(eventType);
    if (it == eventsByType_.end()) {
      log_.Error().Msg(fmt::format("No such event type in the envelope: {}", eventType));
      return {};
    }
    id = it->second;
  }
  // Called after the block has released mu_, which NextEventItems locks again.
  return NextEventItems(id, max);
}

std::vector<envelope::Chunk> EnvelopeReceiver::NextEventItems(const api::UUID& id, int max) {
  std::lock_guard lk(mu_);
  refresh();
  auto it = readers_.find(id);
  if (it == readers_.end()) {
    log_.Error().Msg(fmt::format("No reader for event: {}", id.String()));
    return {};
  }
  return nextEventItems(it->second.get(), id, max);
}

std::vector<envelope::Chunk> EnvelopeReceiver::nextEventItems(envelope::ChunkReader* reader, const api::UUID& id,
                                                              int max) {
  std::vector<envelope::Chunk> items;
  // DataAvailable is asked before each read so that the loop stops instead of waiting for items
  // still to come. A max of 0 or less reads nothing.
  while (static_cast<int>(items.size()) < max && reader->DataAvailable()) {
    auto chunk = reader->ReadBytes();
    if (!chunk.ok()) {
      if (chunk.error().Is(envelope::ErrEOF)) {
        // The end is noticed only by a read after the last item. With five items and max 2, the
        // calls give 2, 2 and 1, and the third one also meets the end and sets the count to 5.
        itemCount_[id] = itemCounters_[id];
        break;
      }
      // Items read earlier in this call are dropped too.
      return {};
    }
    items.push_back(std::move(*chunk));
    ++itemCounters_[id];
  }
  return items;
}

ItemQueuePtr EnvelopeReceiver::GetItemChan(const std::string& eventType) {
  auto q = std::make_shared<ItemQueue>();
  std::shared_ptr<envelope::ChunkReader> reader;
  {
    std::lock_guard lk(mu_);
    refresh();
    auto it = eventsByType_.find(eventType);
    if (it == eventsByType_.end()) {
      log_.Error().Msg(fmt::format("No such event type in the envelope: {}", eventType));
      // Closed before it is returned, so the consumer's first Next gives none instead of waiting
      // for a feeder that was never started.
      q->Close();
      return q;
    }
    auto r = readers_.find(it->second);
    if (r == readers_.end()) {
      log_.Error().Msg(fmt::format("No reader for event: {}", it->second.String()));
      q->Close();
      return q;
    }
    // Shares the reader out of the locked block, so the task can wait for items without holding
    // mu_. It is the same reader that NextItems uses: an item goes to one of them, and those sent
    // through the queue are not added to itemCounters_.
    reader = r->second;
  }
  // The reader keeps its message alive; the task ends with the event, a
  // failure, or a consumer that closed the queue.
  std::thread([q, reader] {
    for (;;) {
      auto chunk = reader->ReadBytes();
      // The end of the event comes as an error result as well, so a single check covers the end, a
      // failure and a closed queue.
      if (!chunk.ok() || !q->Put(std::move(*chunk))) break;
    }
    q->Close();
  }).detach();
  return q;
}

bool EnvelopeReceiver::WaitCompletion(std::chrono::nanoseconds timeout) { return reception_->Done().WaitFor(timeout); }

Result<std::shared_ptr<vesk::Envelope>> EnvelopeReceiver::Complete(std::chrono::nanoseconds timeout) {
  // A timeout is not recorded: the receiver stays as it is and Complete can be called again.
  if (!WaitCompletion(timeout)) return ErrTimeout;
  std::lock_guard lk(mu_);
  refresh();
  // lastError_ is preferred because it holds the cause; the general error serves only when none
  // was kept.
  if (status_ == vesk::EnvelopeAck::ERROR) return lastError_ ? lastError_ : ErrReceptionError;
  auto env = std::make_shared<vesk::Envelope>();
  env->set_id(id_.ToBytes());
  env->set_last(true);
  for (const auto& m : messages_) {
    // Reads what is left in each reader. Items taken earlier by NextItems or a queue are absent,
    // and the item count below covers only the remaining ones, while the checksum is still that of
    // the whole message.
    auto chunks = envelope::ReadAllChunks(*readers_.at(m->ID()));
    if (!chunks.ok()) return chunks.error();
    env->add_eventids(m->ID().ToBytes());
    vesk::Event* e = env->add_events();
    e->set_id(m->ID().ToBytes());
    e->set_type(m->MsgType());
    e->set_index(1);
    for (const auto& c : *chunks) e->add_items(*c);
    e->set_itemcount(chunks->size());
    e->set_checksum(m->Checksum().AsUint32());
  }
  return env;
}

// To be called when no more fragments will come: whatever is not ACCEPTED by then becomes an
// error, which also releases those waiting for completion. After an earlier error it returns
// ErrWrongStatus and leaves lastError_ untouched.
Error EnvelopeReceiver::Finalize() {
  std::lock_guard lk(mu_);
  refresh();
  if (status_ == vesk::EnvelopeAck::ERROR) return ErrWrongStatus;
  if (status_ != vesk::EnvelopeAck::ACCEPTED) {
    recordError(ErrIncompleteEnvelope);
    return ErrIncompleteEnvelope;
  }
  return Error();
}

void EnvelopeReceiver::SetError(Error err) {
  std::lock_guard lk(mu_);
  recordError(std::move(err));
}

void EnvelopeReceiver::Cancel() {
  std::lock_guard lk(mu_);
  // Sets neither status_ nor lastError_ itself; the failure reaches them when a later refresh gets
  // it from the rebuilder.
  reception_->Cancel(Error::New("EnvelopeReceiver Cancel"));
}

// ---- Retrieval

namespace {

vesk::EnvelopePosition StartPosition(const api::UUID& envelopeID) {
  vesk::EnvelopePosition p;
  p.set_envelopeid(envelopeID.ToBytes());
  p.set_start(true);
  return p;
}

// The failure of a call that ended because its own context was cancelled.
bool IsCancellation(const Error& err) { return err.Is(busrpc::ErrCallCanceled) || err.Is(vesk::utils::ErrCanceled); }

}  // namespace

void RetrieveInto(const Context& ctx, const api::EnvelopeStorageClient& storage, const std::string& clientKind,
                  const std::string& clientID, const api::UUID& envelopeID, const std::shared_ptr<EnvelopeReceiver>& r,
                  const logger::Logger& log) {
  auto [tctx, cancel] = Context::WithCancel(ctx);
  Error added;  // the callback's failure: the real cause of an ended call
  Error err = storage.Retrieve(tctx, clientKind, clientID, StartPosition(envelopeID),
                               [&, cancel = cancel](const Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
                                 // Fragments may still be delivered after the cancellation; they
                                 // must not reach a receiver that has already failed.
                                 if (added) return;
                                 if (auto e = r->AddFragment(std::make_shared<vesk::Envelope>(fp.fragment()))) {
                                   added = e;
                                   cancel();
                                   r->SetError(e);
                                 }
                               });
  // Releases the child context when the call ended by itself; after a refused fragment it is a
  // repeat.
  cancel();
  if (err) {
    // A cancellation error that follows a refused fragment is only its effect, so r keeps the
    // refusal. With no refused fragment, a cancellation came from elsewhere and is recorded like
    // any other error.
    if (!(added && IsCancellation(err))) r->SetError(err);
    return;
  }
  // The call may end without an error although a fragment was refused. Finalize would then only
  // add a misleading log line.
  if (added) return;
  if (auto e = r->Finalize()) log.Error().Err(e).Msg("Error finalizing the envelope receiver");
}

// ---- The client's tasks

struct Client::Tasks {
  std::mutex mu;
  uint64_t last = 0;
  // By task: its cancellation. A task that ended moves its thread to
  // `ended`, joined by the next start or stop.
  std::map<uint64_t, std::pair<std::thread, Context::CancelFunc>> running;
  std::vector<std::thread> ended;

  // Expects lk locked and returns with it locked, but releases it while joining so that other
  // tasks can record their end. The lists may have changed on return.
  void JoinEnded(std::unique_lock<std::mutex>& lk) {
    std::vector<std::thread> done;
    done.swap(ended);
    lk.unlock();
    for (auto& t : done) t.join();
    lk.lock();
  }
};

void Client::startTask(const Context& ctx, std::function<void(const Context&)> fn) {
  std::shared_ptr<Tasks> tasks;
  {
    std::lock_guard lk(mu_);
    if (!tasks_) tasks_ = std::make_shared<Tasks>();
    // Keeps a reference and lets go of the client's mu_, so the two locks are never held together.
    tasks = tasks_;
  }
  // Apart from the joining, held until this function returns. A task that finishes at once must
  // wait for it before looking up its entry, by which time slot.first holds its thread.
  std::unique_lock lk(tasks->mu);
  tasks->JoinEnded(lk);
  auto [tctx, cancel] = Context::WithCancel(ctx);
  const uint64_t id = ++tasks->last;
  auto& slot = tasks->running[id];
  slot.second = cancel;
  // The thread holds the task list, never the client.
  slot.first = std::thread([tasks, id, tctx = tctx, fn = std::move(fn)] {
    fn(tctx);
    Context::CancelFunc release;
    {
      std::lock_guard l(tasks->mu);
      auto it = tasks->running.find(id);
      if (it == tasks->running.end()) return;  // taken by StopTasks, which joins it
      // A thread cannot join itself, so it leaves its handle for a later JoinEnded.
      tasks->ended.push_back(std::move(it->second.first));
      release = std::move(it->second.second);
      tasks->running.erase(it);
    }
    // Leaves the caller's context, which may live much longer.
    release();
  });
}

size_t Client::RunningTasks() const {
  std::shared_ptr<Tasks> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = tasks_;
  }
  if (!tasks) return 0;
  std::lock_guard lk(tasks->mu);
  // Threads that have ended but are not yet joined are not counted.
  return tasks->running.size();
}

void Client::StopTasks() {
  std::shared_ptr<Tasks> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = tasks_;
  }
  if (!tasks) return;
  std::vector<std::pair<std::thread, Context::CancelFunc>> stopping;
  {
    std::unique_lock lk(tasks->mu);
    for (auto& [id, t] : tasks->running) stopping.push_back(std::move(t));
    // With its entry gone, a task that ends now finds nothing to move and returns, leaving its
    // handle to this function.
    tasks->running.clear();
    tasks->JoinEnded(lk);
  }
  // Cancelled outside the list's lock: the cancellation runs the calls'
  // own handlers.
  for (auto& t : stopping) t.second();
  for (auto& t : stopping) {
    // A task may itself call StopTasks; joining its own thread would throw, so that thread is
    // detached and ends by itself.
    if (t.first.get_id() == std::this_thread::get_id()) {
      t.first.detach();
    } else {
      t.first.join();
    }
  }
}

std::shared_ptr<EnvelopeReceiver> Client::RetrieveEnvelope(const Context& ctx, const std::string& clientKind,
                                                           const std::string& clientID, const api::UUID& envelopeID) {
  auto r = NewEnvelopeReceiverSimple(envelopeID);
  const Connection c = Snapshot();
  r->SetLogger(c.Log);
  if (!c.API || !c.API->EnvelopeStorage) {
    r->SetError(ErrNotConnected);
    return r;
  }
  // The task holds r and its own copy of the storage client, so both last until the stream ends
  // even if the caller drops the receiver.
  startTask(ctx, [r, storage = *c.API->EnvelopeStorage, clientKind, clientID, envelopeID, log = c.Log](
                     const Context& tctx) { RetrieveInto(tctx, storage, clientKind, clientID, envelopeID, r, log); });
  return r;
}

// Fails outright when the head is refused, or is incomplete and comes without a position. A
// missing connection instead gives a reception that is already cancelled. The position counts only
// together with a head; otherwise the stream starts at the beginning.
Result<std::shared_ptr<Reception>> Client::ReceiveEnvelope(const Context& ctx, const std::string& clientKind,
                                                           const std::string& clientID,
                                                           std::shared_ptr<const vesk::Envelope> head,
                                                           const vesk::EnvelopePosition* position,
                                                           const api::UUID& envelopeID) {
  auto rec = std::make_shared<Reception>(envelopeID);
  const Connection c = Snapshot();
  vesk::EnvelopePosition pos = StartPosition(envelopeID);
  if (head) {
    c.Log.Trace().Object("fragment", api::LogObject(*head)).Msg("receive envelope head");
    if (auto err = rec->Add(head)) return err;
    if (position == nullptr && !rec->Complete()) {
      const Error err = Error::New("No position passed, cannot retrieve the envelope remainings");
      rec->Cancel(err);
      return err;
    }
    if (position != nullptr) pos = *position;
  }
  // Checked before the connection, so a head that holds the whole envelope works offline and
  // starts no task.
  if (rec->Complete()) return rec;
  if (!c.API || !c.API->EnvelopeStorage) {
    rec->Cancel(ErrNotConnected);
    return rec;
  }
  startTask(ctx, [rec, storage = *c.API->EnvelopeStorage, clientKind, clientID, pos,
                  log = c.Log](const Context& ctx) {
    auto [tctx, cancel] = Context::WithCancelCause(ctx);
    Error err = storage.Retrieve(
        tctx, clientKind, clientID, pos, [&, cancel = cancel](const Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
          // Once a fragment was refused or the caller gave up, the rest of the stream is ignored.
          if (tctx.Done()) return;
          log.Trace().Object("fragment", api::LogObject(fp.fragment())).Msg("receive envelope fragment");
          if (auto e = rec->Add(std::make_shared<vesk::Envelope>(fp.fragment()))) {
            cancel(Error::WithCause("could not add fragment to builder: " + e.message(), e));
          }
        });
    // A call ended by our own cancellation fails with its cause.
    const Error cause = tctx.Done() && !(tctx.Cause() == vesk::utils::ErrCanceled) ? tctx.Cause() : Error();
    if (err) {
      // Our own cause replaces only a cancellation error; a different failure of the call is kept
      // as it is.
      rec->Cancel(cause && IsCancellation(err) ? cause : err);
    } else {
      // A stream can end without an error and still leave the envelope short; cancelling keeps
      // readers from waiting for more.
      rec->Cancel(cause ? cause : Error::New("Some fragments were not received"));
    }
    // Comes after the cause was read: cancelling earlier would make tctx look ended in every case.
    cancel(Error());
  });
  return rec;
}

std::shared_ptr<EnvelopeReceiver> Client::RetrieveEnvelopeFrom(const Context& ctx, const std::string& clientKind,
                                                               const std::string& clientID,
                                                               std::shared_ptr<const vesk::Envelope> head,
                                                               const vesk::EnvelopePosition* position) {
  const logger::Logger log = Log();
  // Turns a failure into a receiver already in ERROR, so callers always get a receiver and find
  // the reason in LastError.
  auto failed = [&log](const api::UUID& id, const Error& err) {
    auto r = NewEnvelopeReceiverSimple(id);
    r->SetLogger(log);
    r->SetError(err);
    return r;
  };
  api::UUID id;
  if (head) {
    auto parsed = api::UUIDFromBytes(head->id());
    if (!parsed.ok()) return failed(id, parsed.error());
    id = *parsed;
  }
  auto rec = ReceiveEnvelope(ctx, clientKind, clientID, std::move(head), position, id);
  if (!rec.ok()) return failed(id, rec.error());
  // Takes in the messages of the head right away; the retrieval task, if one was started, goes on
  // feeding the same reception.
  auto r = NewEnvelopeReceiverFromBuilder("", *rec);
  if (!r.ok()) return failed(id, r.error());
  (*r)->SetLogger(log);
  return *r;
}

}  // namespace vesk::client
