/*
 * Implements an envelope as a queue of messages that can be filled while it is being read, with
 * helpers to walk it and to gather it into one protobuf record. Writers call Add and then Close or
 * CloseWithError; readers call NextMessage, which can block until a message or the end arrives.
 * One mutex guards the queue and err_, which is both the open flag and the reason for closing.
 * CompleteWithContext drains an envelope with one thread per message and fails what is pending
 * when its context ends.
 */
#include <thread>

#include "client/api/vesk.pb.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"

namespace vesk::envelope {

namespace {
const utils::Error ErrCloseWithClosed = utils::Error::New("Attempted to CloseWithError(ErrClosedEnvelope)");
const utils::Error ErrCloseWithNone = utils::Error::New("Attempted to CloseWithError without an error");
}  // namespace

// The bytes are shared and const, so passing a chunk on copies a pointer and no holder can change
// it for the others.
Chunk MakeChunk(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

bool Builder::Opened() {
  std::lock_guard<std::mutex> l(mut_);
  return !err_;
}

// Once the envelope is closed the message is dropped and the stored reason is returned, which is
// ErrClosedEnvelope after a normal close.
utils::Error Builder::Add(MessagePtr message) {
  std::lock_guard<std::mutex> l(mut_);
  if (err_) return err_;
  messages_.push_back(std::move(message));
  cond_.notify_all();
  return {};
}

utils::Error Builder::Close() {
  std::lock_guard<std::mutex> l(mut_);
  utils::Error prev = err_;
  err_ = ErrClosedEnvelope;
  cond_.notify_all();
  return prev;
}

// Only the first close counts: on a closed envelope this returns the stored reason and leaves the
// messages alone. An empty result means the given error was accepted.
utils::Error Builder::CloseWithError(utils::Error err) {
  std::lock_guard<std::mutex> l(mut_);
  if (err_) return err_;
  utils::Error result;
  // An empty error would leave the envelope open, the closed marker would
  // make it look closed normally: both are refused with a failure of their own.
  if (!err) {
    err = result = ErrCloseWithNone;
  } else if (err == ErrClosedEnvelope) {
    err = result = ErrCloseWithClosed;
  }
  // Messages already handed out are still in messages_, so their readers are failed as well. This
  // runs with mut_ held, so a message's CloseWithError must not call back into this builder.
  for (const auto& m : messages_) {
    if (auto c = std::dynamic_pointer_cast<MessageCloser>(m)) c->CloseWithError(err);
  }
  err_ = err;
  cond_.notify_all();
  return result;
}

// A normal close lets the queue drain first: with two messages and Close, the calls give the
// first, the second, then ErrEOF. Any other error is returned at once, even with messages left.
// With wait false, an open envelope that has nothing new gives a null message.
utils::Result<MessagePtr> Builder::NextMessage(bool wait) {
  std::unique_lock<std::mutex> l(mut_);
  if (wait) cond_.wait(l, [this] { return err_ || currentMessage_ < messages_.size(); });
  if (err_ && !(err_ == ErrClosedEnvelope)) return err_;
  if (currentMessage_ >= messages_.size()) {
    if (err_) return ErrEOF;
    return MessagePtr();
  }
  return messages_[currentMessage_++];
}

// Works only while the envelope is open. The copy keeps the same id and clones every message,
// including those already read here.
utils::Result<std::shared_ptr<Envelope>> Builder::Clone() {
  std::lock_guard<std::mutex> l(mut_);
  if (err_) return err_;
  auto c = std::make_shared<Builder>(id_);
  c->messages_.reserve(messages_.size());
  for (const auto& m : messages_) c->messages_.push_back(m->Clone());
  return std::shared_ptr<Envelope>(std::move(c));
}

utils::Result<BuilderPtr> NewEnvelope(std::vector<MessagePtr> messages) {
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  return NewEnvelopeWithID(std::move(messages), *id);
}

BuilderPtr NewEnvelopeWithID(std::vector<MessagePtr> messages, const api::UUID& id) {
  auto b = std::make_shared<Builder>(id);
  // The results of Add and Close can be ignored, since nobody else has seen this new builder and
  // it is still open.
  for (auto& m : messages) b->Add(std::move(m));
  b->Close();
  return b;
}

utils::Result<BuilderPtr> NewOpenedEnvelope() {
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  return std::make_shared<Builder>(*id);
}

utils::Error ForEachMessage(Envelope& envelope, const std::function<utils::Error(const MessagePtr&)>& fn) {
  for (;;) {
    auto m = envelope.NextMessage(true);
    if (!m.ok()) {
      if (m.error().Is(ErrEOF)) return {};
      return m.error();
    }
    if (!*m) continue;
    if (auto err = fn(*m)) {
      // Closing with the callback's error makes later Add calls fail, so a producer learns that
      // reading has stopped.
      envelope.CloseWithError(err);
      return err;
    }
  }
}

utils::Error ForEachChunk(Message& message, const std::function<utils::Error(const Chunk&)>& fn) {
  auto r = message.ChunkReader();
  for (;;) {
    auto c = r->ReadBytes();
    // ErrEOF is the normal end and becomes an empty error; anything else goes to the caller.
    if (!c.ok()) return c.error().Is(ErrEOF) ? utils::Error() : c.error();
    if (auto err = fn(*c)) return err;
  }
}

utils::Error ForEachChunkString(Message& message, const std::function<utils::Error(std::string)>& fn) {
  auto r = message.ChunkReader();
  for (;;) {
    auto c = r->ReadString();
    if (!c.ok()) return c.error().Is(ErrEOF) ? utils::Error() : c.error();
    if (auto err = fn(std::move(c).value())) return err;
  }
}

utils::Result<std::vector<Chunk>> ReadAllChunks(ChunkReader& reader) {
  std::vector<Chunk> out;
  for (;;) {
    auto c = reader.ReadBytes();
    if (!c.ok()) {
      if (c.error().Is(ErrEOF)) return out;
      return c.error();
    }
    out.push_back(std::move(c).value());
  }
}

utils::Result<std::shared_ptr<vesk::Envelope>> Complete(const EnvelopePtr& envelope,
                                                        std::chrono::steady_clock::duration timeout) {
  auto [ctx, cancel] = utils::Context::WithTimeout(utils::Context::Background(), timeout);
  auto r = CompleteWithContext(ctx, envelope);
  // Runs after CompleteWithContext has removed its callback, so this cancel does not fail an
  // envelope that was completed.
  cancel();
  return r;
}

namespace {

// Shared with the watcher, which may run after the call returned.
struct CompleteState {
  std::mutex mu;
  bool finished = false;
  std::shared_ptr<vesk::Envelope> record = std::make_shared<vesk::Envelope>();
  utils::Error first;
  std::vector<MessagePtr> held;
};

void FailHeld(const std::vector<MessagePtr>& held, const utils::Error& err) {
  for (const auto& m : held) {
    if (auto c = std::dynamic_pointer_cast<MessageCloser>(m)) c->CloseWithError(err);
  }
}

}  // namespace

utils::Result<std::shared_ptr<vesk::Envelope>> CompleteWithContext(const utils::Context& ctx,
                                                                   const EnvelopePtr& envelope) {
  auto st = std::make_shared<CompleteState>();
  // A closed envelope ignores CloseWithError, so the messages already taken
  // are failed too: their readers would otherwise wait for ever.
  uint64_t watch = ctx.OnDone([st, envelope, ctx] {
    std::vector<MessagePtr> held;
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->finished) return;
      // Copied so that the closes below run without st->mu, which the reading tasks also need.
      held = st->held;
    }
    envelope->CloseWithError(ctx.Cause());
    FailHeld(held, ctx.Cause());
  });

  st->record->set_id(envelope->ID().ToBytes());
  st->record->set_last(true);
  std::vector<std::thread> tasks;
  utils::Error nextErr;
  // index is the position of the message's event in the record. A null message adds no event, so
  // index is stepped back before the loop raises it again.
  for (int index = 0;; ++index) {
    auto next = envelope->NextMessage(true);
    if (!next.ok()) {
      if (!next.error().Is(ErrEOF)) nextErr = next.error();
      break;
    }
    MessagePtr m = *next;
    if (!m) {
      --index;
      continue;
    }
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->record->add_eventids(m->ID().ToBytes());
      auto* ev = st->record->add_events();
      ev->set_id(m->ID().ToBytes());
      ev->set_type(m->MsgType());
      ev->set_index(1);
      st->held.push_back(m);
    }
    // The watcher may have copied held just before this message was added. Checking after the push
    // closes that gap, otherwise the message's reader could block for ever.
    if (ctx.Done()) FailHeld({m}, ctx.Cause());
    // Each message is read in its own thread because it may still be filling while later messages
    // arrive. The event slot already exists, so threads can finish in any order and the record
    // keeps the envelope's order.
    tasks.emplace_back([st, envelope, m, index] {
      auto reader = m->ChunkReader();
      auto chunks = ReadAllChunks(*reader);
      if (!chunks.ok()) {
        bool first = false;
        {
          std::lock_guard<std::mutex> l(st->mu);
          // Both assignments belong to the if, through the comma operator: only the first failing
          // task records its error and closes the envelope.
          if (!st->first) st->first = chunks.error(), first = true;
        }
        if (first) envelope->CloseWithError(chunks.error());
        return;
      }
      api::Checksum sum = m->Checksum();
      std::lock_guard<std::mutex> l(st->mu);
      auto* ev = st->record->mutable_events(index);
      for (const auto& c : *chunks) ev->add_items(*c);
      ev->set_itemcount(chunks->size());
      ev->set_checksum(sum.AsUint32());
    });
  }
  if (nextErr) {
    // The tasks still running must end before the state goes.
    std::vector<MessagePtr> held;
    {
      std::lock_guard<std::mutex> l(st->mu);
      held = st->held;
    }
    FailHeld(held, nextErr);
  }
  // Every thread must be joined, since destroying a joinable std::thread terminates the program.
  // After this no task writes to the record.
  for (auto& t : tasks) t.join();
  {
    std::lock_guard<std::mutex> l(st->mu);
    // From here a late watcher returns early and leaves the envelope and its messages untouched.
    st->finished = true;
  }
  ctx.RemoveOnDone(watch);
  // An error from the envelope itself takes precedence over one from reading a message.
  if (nextErr) return nextErr;
  std::lock_guard<std::mutex> l(st->mu);
  if (st->first) return st->first;
  return st->record;
}

}  // namespace vesk::envelope
