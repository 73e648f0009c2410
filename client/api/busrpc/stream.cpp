/*
 * Runs the calling side of a streamed request. CallStreamed subscribes the inbox, registers the
 * ticker, refusal and cancel hooks, and only then publishes the request. From there two threads
 * work on one StreamReader: the caller in NextReply and the ticker in Tick, sharing the
 * subscription, the silence deadline and the recorded end under mu_. Whichever notices an end
 * first stores it through End, and NextReply hands it to the caller once.
 */
#include "client/api/busrpc/stream.h"

#include <fmt/format.h>

#include "client/api/busrpc/log.h"
#include "client/api/busrpc/ticker.h"

namespace vesk::busrpc {

using google::protobuf::Message;
using utils::Context;
using utils::Error;
using utils::Result;

namespace {

constexpr auto kBeat = std::chrono::seconds(1);

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}

ReplyInboxFactoryFunc& Factory() {
  static ReplyInboxFactoryFunc f;
  return f;
}

}  // namespace

std::string DefaultReplyInbox(RPCConn&) { return NewInbox(); }

void SetReplyInboxFactory(ReplyInboxFactoryFunc factory) {
  std::lock_guard lk(FactoryMutex());
  Factory() = std::move(factory);
}

std::string ReplyInboxFactory(RPCConn& nc) {
  ReplyInboxFactoryFunc f;
  {
    // The factory is copied under the lock and called after it, so one that is slow or installs
    // another factory does not block on this mutex.
    std::lock_guard lk(FactoryMutex());
    f = Factory();
  }
  return f ? f(nc) : DefaultReplyInbox(nc);
}

StreamReader::StreamReader(Context ctx, std::shared_ptr<RPCConn> nc, std::string encoding, std::string inbox,
                           Duration timeout)
    : ctx_(std::move(ctx)),
      nc_(std::move(nc)),
      encoding_(std::move(encoding)),
      inbox_(std::move(inbox)),
      beat_subject_(inbox_ + ".heartbeat"),
      timeout_(timeout) {
  // The silence counts from construction, before the request is published, so setting up the call
  // uses part of the first time-out.
  const auto now = Clock::now();
  silence_end_ = now + timeout_;
  next_beat_ = now + kBeat;
}

StreamReader::~StreamReader() {
  watch_.reset();
  if (on_done_set_) ctx_.RemoveOnDone(on_done_);
  // Zero means the ticker was never joined, as when CallStreamed fails to subscribe and drops the
  // reader.
  if (tick_ != 0) Ticker::Shared().Remove(tick_);
  // Declared outside the block so that the subscription is destroyed after mu_ is released.
  std::unique_ptr<Subscription> sub;
  {
    std::lock_guard lk(mu_);
    sub = std::move(sub_);
  }
}

Error StreamReader::SendBeat(bool last) {
  ::busrpc::HeartBeat hb;
  hb.set_lastbeat(last);
  auto payload = EncodeMessage(encoding_, hb);
  if (!payload.ok()) return Error::New(fmt::format("Error marshaling heartbeat: {}", payload.error().message()));
  if (auto err = nc_->Publish(beat_subject_, *payload)) {
    return Error::New(fmt::format("Error sending heartbeat: {}", err.message()));
  }
  return Error();
}

void StreamReader::End(Error err) {
  if (failure_) return;
  failure_ = std::move(err);
  if (sub_) sub_->Unsubscribe();
}

void StreamReader::EndCanceled() {
  if (failure_) return;
  Error err = SendBeat(true);
  // If the last beat cannot be sent, that error becomes the end in place of ErrCallCanceled.
  End(err ? err : ErrCallCanceled);
}

bool StreamReader::Tick() {
  std::lock_guard lk(mu_);
  if (failure_) return false;
  if (Error err = refused_->Get()) {
    End(err);
    return false;
  }
  if (ctx_.Done()) {
    EndCanceled();
    return false;
  }
  const auto now = Clock::now();
  // A record not taken yet holds the silence: the caller is busy with the
  // one before, and the server's silence counts from when it is ready.
  const int pending = sub_ ? sub_->PendingMsgs() : 0;
  if (pending == 0 && now >= silence_end_) {
    End(ErrTimeout);
    return false;
  }
  if (now < next_beat_) return true;  // kicked early
  // Beats keep their cadence: one due at 10.0 s and sent at 10.3 s leaves the next at 11.0 s.
  // After a stall until 12.5 s the next is set to 13.5 s, so missed beats are not sent in a burst.
  next_beat_ += kBeat;
  if (next_beat_ <= now) next_beat_ = now + kBeat;
  if (Error err = SendBeat(false)) {
    End(err);
    return false;
  }
  return true;
}

Error StreamReader::NextReply(Message* record) {
  // taken_end_ and count_ are used without mu_, since only the reading thread touches them;
  // NextReply must therefore not run on two threads at once.
  if (taken_end_) return ErrBadSubscription;
  Msg m;
  for (;;) {
    Clock::time_point deadline;
    Subscription* sub = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!failure_) {
        if (Error err = refused_->Get()) {
          End(err);
        } else if (ctx_.Done()) {
          EndCanceled();
        }
      }
      if (failure_) {
        taken_end_ = true;
        return *failure_;
      }
      deadline = silence_end_;
      sub = sub_.get();
    }
    // The subscription stays until the destructor: an end only takes it
    // off the server, which wakes this wait.
    const auto now = Clock::now();
    // The wait runs without mu_, otherwise Tick could neither beat nor end the stream meanwhile. A
    // deadline already passed gives a zero wait, which can still take a queued message.
    auto next = sub->NextMsg(deadline > now ? deadline - now : Duration::zero());
    std::lock_guard lk(mu_);
    // An end recorded during the wait wins over a message that arrived with it: the message is
    // dropped and the top of the loop returns the end.
    if (failure_) continue;
    if (!next.ok()) {
      if (next.error().Is(ErrTimeout)) {
        if (Clock::now() >= silence_end_) End(ErrTimeout);
        continue;
      }
      if (next.error().Is(ErrNoResponders)) {
        End(ErrNoResponders);
        continue;
      }
      // Gone under the call (the connection closed): the beat says how,
      // as it would have at the next tick.
      Error beat = SendBeat(false);
      End(beat ? beat : next.error());
      continue;
    }
    // Every message that arrives restarts the silence, server heartbeats included, so a 20 s
    // operation outlives a 5 s time-out.
    silence_end_ = Clock::now() + timeout_;
    if (next->data.size() == 1 && next->data[0] == '\0') continue;  // server heartbeat
    if (next->IsNoResponders()) {
      End(ErrNoResponders);
      continue;
    }
    m = std::move(*next);
    break;
  }
  // Decoding also turns an end or failure sent by the server into an error, so only real records
  // reach count_.
  Error err = DecodeReply(encoding_, m.data, record);
  if (!err) {
    ++count_;
    return Error();
  }
  {
    std::lock_guard lk(mu_);
    End(err);
  }
  taken_end_ = true;
  if (const auto* e = AsRPCError(err)) {
    // With three records read and an end of stream announcing 4, this logs the mismatch and
    // returns ErrStreamCount. Any other server error is returned as it is, even when its count
    // differs.
    if (e->msgcount() != count_) {
      LogPrefixed(fmt::format("received invalid number of messages. Expected {}, got {}", e->msgcount(), count_));
    }
    if (e->type() == ::busrpc::Error::EOS) return e->msgcount() == count_ ? ErrEndOfStream : ErrStreamCount;
    return err;
  }
  LogPrefixed(fmt::format("response unmarshal failed: {}", err.message()));
  return err;
}

Result<std::unique_ptr<StreamReader>> CallStreamed(const Context& ctx, std::shared_ptr<RPCConn> nc,
                                                  std::string subject, const Message& request, Duration timeout,
                                                  std::string_view encoding) {
  auto payload = EncodeMessage(encoding, request);
  if (!payload.ok()) {
    LogPrefixed(fmt::format("inner request marshal failed: {}", payload.error().message()));
    return payload.error();
  }
  // Encodings other than protobuf travel as a last subject token, "svc.count" becoming
  // "svc.count.json"; the check below covers the result.
  if (encoding != kProtobuf) subject.append(".").append(encoding);
  if (auto err = CheckSubject(subject)) return err;
  std::string inbox = ReplyInboxFactory(*nc);
  std::unique_ptr<StreamReader> r(new StreamReader(ctx, nc, std::string(encoding), inbox, timeout));
  auto sub = nc->SubscribeSync(inbox);
  if (!sub.ok()) return sub.error();
  r->sub_ = std::move(sub.value());
  // The ticker beats and watches from here; a cancel or a refusal is
  // handled there at once.
  StreamReader* raw = r.get();
  r->tick_ = Ticker::Shared().Add(kBeat, [raw] { return raw->Tick(); });
  const uint64_t tick = r->tick_;
  // A refusal of the request (or of its inbox) ends the stream at once with
  // the server's text.
  r->watch_ = nc->WatchRefusal(subject, inbox, [refused = r->refused_, tick](const Error& err) {
    refused->Set(err);
    Ticker::Shared().Kick(tick);
  });
  r->on_done_ = ctx.OnDone([tick] { Ticker::Shared().Kick(tick); });
  r->on_done_set_ = true;
  // Published last, so that no early reply or refusal is missed. On failure the reader's
  // destructor undoes the registrations above.
  if (auto err = nc->PublishRequest(subject, inbox, *payload)) return err;
  return r;
}

Error ReadStream(StreamReader& reader, Message* record, const std::function<void(const Message&)>& on_record) {
  for (;;) {
    Error err = reader.NextReply(record);
    if (err.Is(ErrEndOfStream)) return Error();
    if (err) return err;
    // The next round decodes into the same record, so on_record must copy whatever it wants to
    // keep.
    on_record(*record);
  }
}

}  // namespace vesk::busrpc
