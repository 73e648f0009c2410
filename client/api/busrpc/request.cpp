#include "client/api/busrpc/request.h"

#include <fmt/format.h>

#include "client/api/busrpc/log.h"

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

StreamKeeper::StreamKeeper(std::shared_ptr<RPCConn> nc, std::string reply, std::string encoding, GiveUp give_up)
    : nc_(std::move(nc)),
      reply_(std::move(reply)),
      encoding_(std::move(encoding)),
      give_up_(std::move(give_up)),
      beats_(std::make_shared<MsgChannel>(256)) {
  thread_ = std::thread([this] {
    try {
      Run();
    } catch (...) {
      LogPrefixed("stream keeper failed: " + utils::ErrorFromException(std::current_exception()).message());
      give_up_("stream keeper failed");
    }
  });
}

StreamKeeper::~StreamKeeper() { Stop(); }

void StreamKeeper::Stop() {
  stop_.store(true);
  beats_->Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StreamKeeper::Run() {
  if (auto err = CheckReplySubject(*nc_, reply_)) {
    // No heartbeat may go out there either.
    std::string why = fmt::format("stream not started: {}", err.message());
    LogPrefixed(why);
    give_up_(why);
    return;
  }
  std::unique_ptr<Subscription> sub;
  auto subscribed = nc_->ChanSubscribe(reply_ + ".heartbeat", beats_);
  if (!subscribed.ok()) {
    std::string why = fmt::format("could not subscribe to heartbeat: {}", subscribed.error().message());
    LogPrefixed(why);
    give_up_(why);
  } else {
    sub = std::move(subscribed.value());
  }

  auto next = std::chrono::steady_clock::now() + kBeat;
  int silent = 0;
  while (!stop_.load()) {
    auto m = beats_->PopUntil(next);
    if (stop_.load()) break;
    if (m) {
      ::busrpc::HeartBeat hb;
      if (auto err = DecodeMessage(encoding_, m->data, &hb)) {
        std::string why = fmt::format("error unmarshaling heartbeat: {}", err.message());
        LogPrefixed(why);
        give_up_(why);
        break;
      }
      if (hb.lastbeat()) {
        LogPrefixed(fmt::format("client canceled the streamed reply. ({})", reply_));
        give_up_("client canceled the streamed reply");
        break;
      }
      silent = 0;
      continue;
    }
    if (std::chrono::steady_clock::now() < next) continue;  // woken early
    next += kBeat;
    if (++silent >= kSilentTicks) {
      LogPrefixed("No heartbeat received in 5 seconds. Canceling.");
      give_up_("no heartbeat received in 5 seconds");
      break;
    }
    if (auto err = nc_->Publish(reply_, std::string_view("\0", 1))) {
      std::string why = fmt::format("error publishing response: {}", err.message());
      LogPrefixed(why);
      give_up_(why);
      break;
    }
  }
  if (sub) {
    if (auto err = sub->Unsubscribe(); err && !err.Is(ErrConnectionClosed)) {
      LogPrefixed(fmt::format("error unsubscribing from heartbeat: {}", err.message()));
    }
    sub.reset();
  }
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
  if (stream_cancel) stream_cancel();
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
