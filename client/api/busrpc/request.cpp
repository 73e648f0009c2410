#include "client/api/busrpc/request.h"

#include <fmt/format.h>

#include "client/api/busrpc/log.h"
#include "client/api/busrpc/ticker.h"

namespace vesk::busrpc {

using google::protobuf::Message;
using utils::Context;
using utils::Error;

namespace {

const char kRequestKey = 0;

constexpr auto kBeat = std::chrono::seconds(1);
constexpr int kSilentTicks = 5;

}  // namespace

// ---- StreamKeeper

// What the caller's heartbeats say, shared with their subscription.
struct StreamKeeper::Beats {
  std::string encoding;
  std::string reply;
  std::mutex mu;
  uint64_t tick = 0;
  bool heard = false;  // since the last tick
  bool ended = false;
  std::string give_up;  // why the caller's beats end the stream
  std::string log_line;
  bool giving_up = false;  // a give-up handed to the deferred thread runs
  std::condition_variable given_up;

  // On the subscription's delivery: decided here, acted on by the ticker.
  void Received(const Msg& m) {
    ::busrpc::HeartBeat hb;
    std::string why, line;
    if (auto err = DecodeMessage(encoding, m.data, &hb)) {
      why = line = fmt::format("error unmarshaling heartbeat: {}", err.message());
    } else if (hb.lastbeat()) {
      why = "client canceled the streamed reply";
      line = fmt::format("client canceled the streamed reply. ({})", reply);
    }
    uint64_t kick = 0;
    {
      std::lock_guard lk(mu);
      if (ended || !give_up.empty()) return;
      if (why.empty()) {
        heard = true;
        return;
      }
      give_up = std::move(why);
      log_line = std::move(line);
      kick = tick;
    }
    Ticker::Shared().Kick(kick);
  }
};

StreamKeeper::StreamKeeper(std::shared_ptr<RPCConn> nc, std::string reply, std::string encoding, GiveUp give_up)
    : nc_(std::move(nc)), reply_(std::move(reply)), give_up_(std::move(give_up)), beats_(std::make_shared<Beats>()) {
  beats_->encoding = std::move(encoding);
  beats_->reply = reply_;
  if (auto err = CheckReplySubject(*nc_, reply_)) {
    // No heartbeat may go out there either.
    std::string why = fmt::format("stream not started: {}", err.message());
    LogPrefixed(why);
    beats_->ended = true;
    give_up_(why);
    return;
  }
  tick_ = Ticker::Shared().Add(kBeat, [this] { return Tick(); });
  {
    std::lock_guard lk(beats_->mu);
    beats_->tick = tick_;
  }
  auto subscribed = nc_->Subscribe(reply_ + ".heartbeat", [b = beats_](Msg m) { b->Received(m); });
  if (!subscribed.ok()) {
    std::string why = fmt::format("could not subscribe to heartbeat: {}", subscribed.error().message());
    LogPrefixed(why);
    give_up_(why);
    return;
  }
  std::lock_guard lk(sub_mu_);
  sub_ = std::move(subscribed.value());
}

StreamKeeper::~StreamKeeper() { Stop(); }

void StreamKeeper::Stop() {
  {
    std::lock_guard lk(beats_->mu);
    beats_->ended = true;
  }
  if (tick_ != 0) Ticker::Shared().Remove(tick_);
  Unsubscribe();
  // The give-up refers to the request that owns this keeper; the request
  // may end inside it, on the deferred thread itself.
  if (Ticker::Shared().InDeferred()) return;
  std::unique_lock lk(beats_->mu);
  beats_->given_up.wait(lk, [&] { return !beats_->giving_up; });
}

void StreamKeeper::Unsubscribe() {
  std::unique_ptr<Subscription> sub;
  {
    std::lock_guard lk(sub_mu_);
    sub = std::move(sub_);
  }
  if (!sub) return;
  if (auto err = sub->Unsubscribe(); err && !err.Is(ErrConnectionClosed)) {
    LogPrefixed(fmt::format("error unsubscribing from heartbeat: {}", err.message()));
  }
}

bool StreamKeeper::Tick() {
  std::string why, line;
  {
    std::lock_guard lk(beats_->mu);
    if (beats_->ended) return false;
    if (!beats_->give_up.empty()) {
      why = beats_->give_up;
      line = beats_->log_line;
      beats_->ended = true;
      beats_->giving_up = true;
    } else if (beats_->heard) {
      silent_ = 0;
      beats_->heard = false;
    }
  }
  // Kicked only for a reason to give up: any other run is a tick.
  if (why.empty()) {
    if (++silent_ >= kSilentTicks) {
      why = "no heartbeat received in 5 seconds";
      line = "No heartbeat received in 5 seconds. Canceling.";
    } else if (auto err = nc_->Publish(reply_, std::string_view("\0", 1))) {
      why = line = fmt::format("error publishing response: {}", err.message());
    } else {
      return true;
    }
    std::lock_guard lk(beats_->mu);
    if (beats_->ended) return false;  // stopped meanwhile
    beats_->ended = true;
    beats_->giving_up = true;
  }
  LogPrefixed(line);
  Unsubscribe();
  // Cancelling the stream runs its context's callbacks, which may block:
  // not on the thread that beats for every stream.
  auto give_up = [b = beats_, fn = give_up_, why] {
    fn(why);
    {
      std::lock_guard lk(b->mu);
      b->giving_up = false;
    }
    b->given_up.notify_all();
  };
  if (!Ticker::Shared().Defer(give_up)) give_up();
  return false;
}

// ---- RPCRequest

RPCRequest::~RPCRequest() {
  if (stream_keeper) stream_keeper->Stop();
  ReleaseStreamContext();
}

void RPCRequest::StartStream() {
  std::lock_guard lk(stream_lock);
  if (!streamed || stream_keeper || stream_answered_) return;
  auto [ctx, cancel] = Context::WithCancel(context);
  stream_context = ctx;
  stream_cancel = cancel;
  // The keeper is stopped before the request goes away, so `this` outlives it.
  stream_keeper = std::make_unique<StreamKeeper>(connection, reply_subject, encoding,
                                                 [this](const std::string& why) { FailStream(why); });
}

void RPCRequest::FailStream(const std::string& reason) {
  {
    std::lock_guard lk(failure_mu_);
    if (stream_failure_.empty()) stream_failure_ = reason;
  }
  // The stream's callbacks may release the last owner of this request:
  // the cancel runs from a copy, and nothing of the request is touched
  // after it.
  if (auto cancel = stream_cancel) cancel();
}

std::string RPCRequest::StreamFailure() const {
  std::lock_guard lk(failure_mu_);
  return stream_failure_;
}

void RPCRequest::SendStreamItem(const Message& record) {
  if (auto err = PublishReply(&record, nullptr, *connection, reply_subject, encoding)) {
    std::string why = fmt::format("error publishing response: {}", err.message());
    LogPrefixed(why);
    FailStream(why);
    return;
  }
  ++stream_count;
}

Error RPCRequest::Answer(const Message* reply, const Error& err) {
  ::busrpc::Error record;
  const ::busrpc::Error* e = nullptr;
  if (err) {
    if (const auto* r = AsRPCError(err)) {
      e = r;
    } else {
      record.set_type(::busrpc::Error::CLIENT);
      record.set_message(err.message());
      e = &record;
    }
  }
  if (!streamed) return PublishReply(reply, e, *connection, reply_subject, encoding);

  {
    std::lock_guard lk(stream_lock);
    stream_answered_ = true;  // a late StartStream (pool refusal) must not open a new stream
    if (stream_keeper) stream_keeper->Stop();
  }
  if (e == nullptr) {
    // A stream that lost a record or was given up must not end with a count
    // that makes it look complete.
    if (std::string why = StreamFailure(); !why.empty()) {
      record.set_type(::busrpc::Error::SERVER);
      record.set_message("stream canceled: " + why);
    } else {
      record.set_type(::busrpc::Error::EOS);
      record.set_msgcount(stream_count);
    }
    e = &record;
  }
  Error published = PublishReply(nullptr, e, *connection, reply_subject, encoding);
  ReleaseStreamContext();
  return published;
}

void RPCRequest::ReleaseStreamContext() {
  // A child context stays linked to its parent until it is cancelled; the
  // parent (a pool's or a handler's) lives far longer than one request.
  if (stream_cancel) stream_cancel();
}

void RPCRequest::Execute() {
  if (streamed) StartStream();
  started_at = Clock::now();
  const Context& base = streamed ? stream_context : context;
  Context call_ctx = Context::WithValue(base, &kRequestKey, shared_from_this());
  CallResult r = RunCapturingFailures([&] {
    if (!server_call) return CallResult{nullptr, Error::New("no server call")};
    return server_call(call_ctx);
  });
  if (r.err) LogLine(fmt::format("{} handler failed: {}", method_token, r.err.message()));
  bool answered = true;
  if (!no_reply) {
    if (auto err = Answer(r.reply.get(), r.err)) {
      LogLine(fmt::format("{} failed to publish the response: {}", method_token, err.message()));
      answered = false;
    }
  }
  if (after_reply) {
    try {
      after_reply(*this, !r.err, answered);
    } catch (...) {
      LogPrefixed("after-reply hook raised: " + utils::ErrorFromException(std::current_exception()).message());
    }
  }
}

std::string RPCRequest::ServiceParameter(const std::string& name) const {
  auto it = service_parameters.find(name);
  return it == service_parameters.end() ? std::string() : it->second;
}

std::string RPCRequest::PackageParameter(const std::string& name) const {
  auto it = package_parameters.find(name);
  return it == package_parameters.end() ? std::string() : it->second;
}

std::shared_ptr<const RPCRequest> RequestFromContext(const Context& ctx) {
  return ctx.ValueAs<RPCRequest>(&kRequestKey);
}

std::string ServiceParameter(const Context& ctx, const std::string& name) {
  auto r = RequestFromContext(ctx);
  return r ? r->ServiceParameter(name) : std::string();
}

std::string PackageParameter(const Context& ctx, const std::string& name) {
  auto r = RequestFromContext(ctx);
  return r ? r->PackageParameter(name) : std::string();
}

}  // namespace vesk::busrpc
