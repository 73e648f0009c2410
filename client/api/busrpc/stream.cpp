#include "client/api/busrpc/stream.h"

#include <fmt/format.h>

#include "client/api/busrpc/log.h"

namespace vesk::busrpc {

using google::protobuf::Message;
using utils::Context;
using utils::Error;
using utils::Result;

namespace {

constexpr auto kBeat = std::chrono::seconds(1);
constexpr size_t kReaderQueue = 256;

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
      timeout_(timeout),
      messages_(std::make_shared<MsgChannel>(kReaderQueue)) {}

StreamReader::~StreamReader() {
  watch_.reset();
  Quit();
  if (thread_.joinable()) thread_.join();
}

void StreamReader::Quit() {
  quit_.store(true);
  messages_->Wake();
  cv_.notify_all();
}

void StreamReader::Report(Error err) {
  {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  cv_.notify_all();
}

void StreamReader::Run() {
  const std::string beat_subject = inbox_ + ".heartbeat";
  auto messages = messages_;
  uint64_t on_done = ctx_.OnDone([messages] { messages->Wake(); });
  auto send_beat = [&](bool last) -> Error {
    ::busrpc::HeartBeat hb;
    hb.set_lastbeat(last);
    auto payload = EncodeMessage(encoding_, hb);
    if (!payload.ok()) return Error::New(fmt::format("Error marshaling heartbeat: {}", payload.error().message()));
    if (auto err = nc_->Publish(beat_subject, *payload)) {
      return Error::New(fmt::format("Error sending heartbeat: {}", err.message()));
    }
    return Error();
  };

  auto now = std::chrono::steady_clock::now();
  auto next_tick = now + kBeat;
  auto silence_end = now + timeout_;
  while (!quit_.load()) {
    if (Error err = refused_->Get()) {
      Report(err);
      break;
    }
    if (ctx_.Done()) {
      Error err = send_beat(true);
      Report(err ? err : ErrCallCanceled);
      break;
    }
    now = std::chrono::steady_clock::now();
    if (now >= silence_end) {
      Report(ErrTimeout);
      break;
    }
    if (now >= next_tick) {
      next_tick += kBeat;
      if (next_tick <= now) next_tick = now + kBeat;
      if (Error err = send_beat(false)) {
        Report(err);
        break;
      }
      continue;
    }
    auto m = messages_->PopUntil(std::min(next_tick, silence_end));
    if (!m) continue;
    silence_end = std::chrono::steady_clock::now() + timeout_;
    if (m->data.size() == 1 && m->data[0] == '\0') continue;  // server heartbeat
    if (m->IsNoResponders()) {
      Report(ErrNoResponders);
      break;
    }
    std::unique_lock lk(mu_);
    handover_ = std::move(*m);
    cv_.notify_all();
    // A caller may take its time over the record before (writing out the
    // one before it): the beats go on meanwhile, or the server gives the
    // stream up after five seconds, and the server's silence counts only
    // from when the caller is ready again.
    Error beat_failure;
    while (!cv_.wait_until(lk, next_tick, [&] { return !handover_ || quit_.load(); })) {
      if (ctx_.Done()) break;
      lk.unlock();
      beat_failure = send_beat(false);
      lk.lock();
      next_tick = std::chrono::steady_clock::now() + kBeat;
      if (beat_failure) break;
    }
    lk.unlock();
    if (beat_failure) {
      Report(beat_failure);
      break;
    }
    silence_end = std::chrono::steady_clock::now() + timeout_;
  }
  ctx_.RemoveOnDone(on_done);
  if (sub_) sub_.reset();
  messages_->Close();
}

Error StreamReader::NextReply(Message* record) {
  if (ended_) return ErrBadSubscription;
  Msg m;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return handover_.has_value() || failure_.has_value(); });
    if (!handover_) {
      ended_ = true;
      return *failure_;
    }
    m = std::move(*handover_);
    handover_.reset();
  }
  cv_.notify_all();
  Error err = DecodeReply(encoding_, m.data, record);
  if (!err) {
    ++count_;
    return Error();
  }
  Quit();
  ended_ = true;
  if (const auto* e = AsRPCError(err)) {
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
  if (encoding != kProtobuf) subject.append(".").append(encoding);
  if (auto err = CheckSubject(subject)) return err;
  std::string inbox = ReplyInboxFactory(*nc);
  std::unique_ptr<StreamReader> r(new StreamReader(ctx, nc, std::string(encoding), inbox, timeout));
  // A refusal of the request (or of its inbox, so registered before the
  // subscription) ends the stream at once with the server's text.
  r->watch_ = nc->WatchRefusal(subject, inbox, [refused = r->refused_, messages = r->messages_](const Error& err) {
    refused->Set(err);
    messages->Wake();
  });
  auto sub = nc->ChanSubscribe(inbox, r->messages_);
  if (!sub.ok()) return sub.error();
  r->sub_ = std::move(sub.value());
  r->thread_ = std::thread([raw = r.get()] {
    try {
      raw->Run();
    } catch (...) {
      raw->Report(utils::ErrorFromException(std::current_exception()));
    }
  });
  if (auto err = nc->PublishRequest(subject, inbox, *payload)) {
    r->Quit();
    return err;
  }
  return r;
}

Error ReadStream(StreamReader& reader, Message* record, const std::function<void(const Message&)>& on_record) {
  for (;;) {
    Error err = reader.NextReply(record);
    if (err.Is(ErrEndOfStream)) return Error();
    if (err) return err;
    on_record(*record);
  }
}

}  // namespace vesk::busrpc
