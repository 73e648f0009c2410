/*
 * Turns typed calls into messages and back, for the caller and for the serving side. CallMethod
 * encodes the request, checks the subject, waits for one reply and decodes it; PublishReply
 * encodes what a server method returned and sends it to the reply subject. Both sides share the
 * encoding functions, in which an error reply is told from an ordinary one by its first bytes. The
 * subject parsers split a received subject into parameters, method and encoding.
 * RunCapturingFailures makes sure that a failing server method leaves an error record that can be
 * sent.
 */
#include "client/api/busrpc/rpc.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/api/busrpc/log.h"
#include "client/api/busrpc/served.h"
#include "client/api/busrpc/stream.h"
#include "utils/text.h"

namespace vesk::busrpc {

using google::protobuf::Message;
using utils::Error;
using utils::Result;

const Error ErrEndOfStream = Error::New("End of stream");
const Error ErrStreamCount = Error::New("Stream reply received an incorrect number of messages");
const Error ErrCallCanceled = Error::New("Call canceled");

namespace {

constexpr std::string_view kErrorPrefix = R"({"__error__":)";  // 13 characters

std::string StatusText(const google::protobuf::util::Status& st) {
  auto m = st.message();
  return std::string(m.data(), m.size());
}

// Only the failure itself, not one it wraps: a server method that adds
// context to an Error it got from a call answers with its own text.
const RPCError* TopRPCError(const Error& err) { return dynamic_cast<const RPCError*>(err.node().get()); }

// Gives one line per frame, at most 64. backtrace_symbols returns a single allocated block, so one
// free releases all the names; when it returns null each frame becomes "?".
std::string Trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(names ? names[i] : "?");
  }
  std::free(names);
  return out;
}

}  // namespace

std::string ErrorText(const ::busrpc::Error& e) {
  // A type number this build does not know has no descriptor; the name is then left empty and the
  // message still gets through. A SERVER record with message "boom" reads "SERVER error: boom".
  const auto* v = ::busrpc::Error_Type_descriptor()->FindValueByNumber(e.type());
  return fmt::format("{} error: {}", v ? v->name() : "", e.message());
}

Error NewRPCError(const ::busrpc::Error& e) {
  auto node = std::make_shared<RPCError>();
  node->record = e;
  node->text = ErrorText(e);
  return Error(std::move(node));
}

Error NewRPCError(::busrpc::Error::Type type, std::string message, uint32_t msg_count) {
  ::busrpc::Error e;
  e.set_type(type);
  e.set_message(std::move(message));
  e.set_msgcount(msg_count);
  return NewRPCError(e);
}

// Returns a pointer into the error's own node, so it is valid only while that error, or another
// owner of the node, lives. Null means the failure did not come as an error record.
const ::busrpc::Error* AsRPCError(const Error& err) {
  const auto* n = err.As<RPCError>();
  return n ? &n->record : nullptr;
}

// ---- Encodings

Error InvalidEncoding(std::string_view encoding) { return Error::New(fmt::format("Invalid encoding: {}", encoding)); }

bool ValidEncoding(std::string_view encoding) { return encoding == kProtobuf || encoding == kJSON; }

Result<std::string> EncodeMessage(std::string_view encoding, const Message& msg) {
  std::string out;
  if (encoding == kProtobuf) {
    if (!msg.SerializeToString(&out)) return Error::New("proto: cannot encode " + msg.GetTypeName());
    return out;
  }
  if (encoding == kJSON) {
    google::protobuf::util::JsonPrintOptions opts;  // compact, zero values left out
    auto st = google::protobuf::util::MessageToJsonString(msg, &out, opts);
    if (!st.ok()) return Error::New(StatusText(st));
    return out;
  }
  return InvalidEncoding(encoding);
}

Error DecodeMessage(std::string_view encoding, std::string_view payload, Message* msg) {
  if (encoding == kProtobuf) {
    if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return Error::New("proto: cannot parse invalid wire-format data");
    }
    return Error();
  }
  if (encoding == kJSON) {
    // Blank JSON is an error, whereas an empty protobuf payload is the normal encoding of a
    // message whose fields all have their defaults.
    if (utils::TrimSpace(payload).empty()) return Error::New("unexpected end of JSON input");
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = false;
    msg->Clear();
    auto st = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(payload.data(), payload.size()), msg, opts);
    if (!st.ok()) return Error::New(StatusText(st));
    return Error();
  }
  return InvalidEncoding(encoding);
}

Result<std::string> EncodeErrorReply(std::string_view encoding, const ::busrpc::Error& e) {
  if (encoding == kProtobuf) {
    // The leading zero byte marks an error. No protobuf message can start with it, since it would
    // be a tag for field number 0, which the format forbids.
    std::string out(1, '\0');
    e.AppendToString(&out);
    return out;
  }
  if (encoding == kJSON) {
    auto inner = EncodeMessage(kJSON, e);
    if (!inner.ok()) return inner.error();
    std::string out(kErrorPrefix);
    out.append(*inner).push_back('}');
    return out;
  }
  return InvalidEncoding(encoding);
}

Error DecodeReply(std::string_view encoding, std::string_view payload, Message* reply) {
  if (encoding == kProtobuf) {
    // The marker byte is cut off before parsing. A payload of just that byte parses as an
    // all-default record, which is why PublishReply does not send an error in that form.
    if (!payload.empty() && payload[0] == '\0') {
      ::busrpc::Error e;
      if (!e.ParseFromArray(payload.data() + 1, static_cast<int>(payload.size() - 1))) {
        return Error::New("proto: cannot parse invalid wire-format data");
      }
      return NewRPCError(e);
    }
    return DecodeMessage(kProtobuf, payload, reply);
  }
  if (encoding == kJSON) {
    // The comparison is byte for byte, as EncodeErrorReply writes it: with a space after the brace
    // the payload would be decoded as an ordinary reply.
    if (payload.size() > kErrorPrefix.size() && payload.substr(0, kErrorPrefix.size()) == kErrorPrefix) {
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(payload);
      } catch (const std::exception& ex) {
        return Error::New(ex.what());
      }
      if (!doc.is_object() || !doc.contains("__error__")) return Error::New("invalid error reply");
      ::busrpc::Error e;
      // The inner object is written out as text again so that protobuf's own JSON rules read the
      // record, including its enum names.
      if (auto err = DecodeMessage(kJSON, doc["__error__"].dump(), &e)) return err;
      return NewRPCError(e);
    }
    return DecodeMessage(kJSON, payload, reply);
  }
  return InvalidEncoding(encoding);
}

// ---- Subjects

namespace {

// Empty tokens are kept, so "a..b" gives "a", "" and "b" and the validity check can refuse it. The
// views point into the argument, which must outlive the result.
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('.', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

Result<MethodSubject> ParseMethodSubject(std::string_view package_subject, size_t package_param_count,
                                         std::string_view service_subject, size_t service_param_count,
                                         std::string_view subject) {
  auto pkg = Tokens(package_subject);
  auto svc = Tokens(service_subject);
  auto parts = Tokens(subject);
  if (subject.empty()) parts.emplace_back();  // "" is one empty token
  // The 1 is the method name. For package "a.b" with one parameter and service "svc" with none the
  // least is 2+1+1+0+1 = 5, and "a.b.p.svc.m.json" gives parameter "p", method "m" and tail
  // "json".
  size_t least = pkg.size() + package_param_count + svc.size() + service_param_count + 1;
  if (parts.size() < least) {
    return Error::New(fmt::format("Invalid subject len. Expects number of parts >= {}, got {}", least, parts.size()));
  }
  MethodSubject out;
  size_t i = 0;
  // From here the parts are consumed strictly from left to right through i. The length check above
  // is what keeps each parts[i] up to the method in range.
  for (auto t : pkg) {
    if (parts[i] != t) {
      return Error::New(fmt::format("Invalid subject prefix. Expected '{}', got '{}'", t, parts[i]));
    }
    ++i;
  }
  for (size_t k = 0; k < package_param_count; ++k) out.package_params.emplace_back(parts[i++]);
  for (auto t : svc) {
    if (parts[i] != t) {
      return Error::New(fmt::format("Invalid subject. Service should be '{}', got '{}'", t, parts[i]));
    }
    ++i;
  }
  for (size_t k = 0; k < service_param_count; ++k) out.service_params.emplace_back(parts[i++]);
  out.method = std::string(parts[i++]);
  for (; i < parts.size(); ++i) out.tail.emplace_back(parts[i]);
  return out;
}

Result<MethodTail> ParseMethodTail(size_t n, const std::vector<std::string>& tail) {
  if (tail.size() != n && tail.size() != n + 1) {
    return Error::New(
        fmt::format("Invalid subject tail length. Expects {} or {} parts, got {}", n, n + 1, tail.size()));
  }
  MethodTail out;
  // With n = 2, the tail "x", "y" means protobuf, and "x", "y", "json" means JSON. The encoding is
  // taken as it stands; the encode and decode functions reject an unknown one.
  out.params.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n));
  out.encoding = tail.size() == n + 1 ? tail.back() : std::string(kProtobuf);
  return out;
}

bool ValidSubjectToken(std::string_view token) {
  if (token.empty()) return false;
  // The character must be unsigned: where char is signed, bytes of non-ASCII UTF-8 text would be
  // negative and fail the comparison with the space.
  for (unsigned char c : token) {
    if (c == '.' || c == '*' || c == '>' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

Error CheckSubjectToken(std::string_view token) {
  if (ValidSubjectToken(token)) return Error();
  return Error::New("invalid subject parameter: " + utils::Quote(token));
}

Error CheckSubject(std::string_view subject) {
  auto tokens = Tokens(subject);
  // Tokens are checked one by one, so a leading, trailing or doubled dot fails as an empty token
  // and a wildcard fails by its character. The empty subject has no tokens and needs its own test.
  bool ok = !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), ValidSubjectToken);
  if (ok) return Error();
  return Error::New("invalid subject: " + utils::Quote(subject));
}

// The reverse of Tokens for a non-empty subject. Tokens are not checked here, so one that contains
// a dot would be read back as two.
std::string JoinSubject(const std::vector<std::string_view>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(tokens[i]);
  }
  return out;
}

// ---- Calls

Error CallMethod(const Message& request, Message* reply, RPCConn& nc, std::string subject, Duration timeout,
                 std::string_view encoding) {
  auto payload = EncodeMessage(encoding, request);
  if (!payload.ok()) {
    LogPrefixed(fmt::format("inner request marshal failed: {}", payload.error().message()));
    return payload.error();
  }
  // Protobuf adds no suffix because ParseMethodTail assumes it when the tail has no extra part.
  // The suffix goes on before the check, so the encoding is checked as a subject token too.
  if (encoding != kProtobuf) subject.append(".").append(encoding);
  if (auto err = CheckSubject(subject)) return err;

  // The reply type alone decides this: a method declared with NoReply is only published, nothing
  // is waited for, and both the timeout and the reply object stay unused.
  if (reply->GetDescriptor() == ::busrpc::NoReply::descriptor()) {
    if (auto err = nc.Publish(subject, *payload)) {
      LogPrefixed(fmt::format("nats publish failed: {}", err.message()));
      return err;
    }
    return Error();
  }

  auto msg = nc.Request(subject, *payload, timeout);
  if (!msg.ok()) {
    LogPrefixed(fmt::format("nats request failed: {}", msg.error().message()));
    return msg.error();
  }
  if (auto err = DecodeReply(encoding, msg->data, reply)) {
    // An error record is a proper answer from the server and goes to the caller without a log
    // line; only a reply that could not be decoded is logged.
    if (AsRPCError(err) == nullptr) LogPrefixed(fmt::format("response unmarshal failed: {}", err.message()));
    return err;
  }
  return Error();
}

Error CallMethod(const utils::Context& ctx, const Message& request, Message* reply, RPCConn& nc,
                 std::string subject, Duration timeout, std::string_view encoding) {
  // A context that ran out of time is a time-out, one cancelled a cancel.
  auto ended = [&] { return ctx.Err().Is(utils::ErrDeadlineExceeded) ? ErrTimeout : ErrCallCanceled; };
  if (ctx.Done()) return ended();
  if (reply->GetDescriptor() == ::busrpc::NoReply::descriptor()) {
    return CallMethod(request, reply, nc, std::move(subject), timeout, encoding);
  }
  auto payload = EncodeMessage(encoding, request);
  if (!payload.ok()) {
    LogPrefixed(fmt::format("inner request marshal failed: {}", payload.error().message()));
    return payload.error();
  }
  if (encoding != kProtobuf) subject.append(".").append(encoding);
  if (auto err = CheckSubject(subject)) return err;

  // The wait ends at the earlier of the timeout and the context's deadline: a 5 s timeout under a
  // context with 2 s left waits 2 s.
  auto end = std::chrono::steady_clock::now() + timeout;
  if (auto dl = ctx.Deadline(); dl && *dl < end) end = *dl;
  std::string inbox = ReplyInboxFactory(nc);
  // The reply is waited for on this thread, on a synchronous subscription
  // (an asynchronous one would start a delivery thread for each call): a
  // cancel or a refusal wakes the wait by taking the subscription off the
  // server.
  struct Waker {
    // Guards sub and stays locked during Unsubscribe, so the call cannot clear the pointer and
    // free the subscription while a wake is using it.
    std::mutex mu;
    Subscription* sub = nullptr;
    void Wake() {
      std::lock_guard lk(mu);
      if (sub) sub->Unsubscribe();
    }
  };
  // The waker and the refusal slot are shared because callbacks hold them; references to this
  // stack frame could dangle if a callback were still running when the call returns.
  auto waker = std::make_shared<Waker>();
  auto refused = std::make_shared<RefusalSlot>();
  // A refusal of the request (or of its inbox, so registered before the
  // subscription) wakes the wait with the server's text.
  auto watch = nc.WatchRefusal(subject, inbox, [refused, waker](const Error& err) {
    refused->Set(err);
    waker->Wake();
  });
  auto sub = nc.SubscribeSync(inbox);
  if (!sub.ok()) {
    LogPrefixed(fmt::format("nats request failed: {}", sub.error().message()));
    return sub.error();
  }
  (*sub)->AutoUnsubscribe(1);
  {
    std::lock_guard lk(waker->mu);
    waker->sub = sub->get();
  }
  // A refusal that came before the subscription was known must still wake.
  if (refused->Get()) waker->Wake();
  uint64_t on_done = ctx.OnDone([waker] { waker->Wake(); });
  Error failure;
  std::optional<Msg> msg;
  // Sent only once the subscription exists, so that a fast reply finds its inbox.
  if (auto err = nc.PublishRequest(subject, inbox, *payload)) {
    failure = err;
  } else {
    // Each round looks for a refusal, then the context's end, then the time limit, before it
    // waits. A wake only makes NextMsg return; the next round finds the reason. The loop is left
    // with either failure or msg set.
    for (;;) {
      if (Error err = refused->Get()) {
        failure = err;
        break;
      }
      if (ctx.Done()) {
        failure = ended();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        failure = ErrTimeout;
        break;
      }
      auto next = (*sub)->NextMsg(end - now);
      if (next.ok()) {
        msg = std::move(*next);
        break;
      }
      // Not final by itself: the next round compares the clock with end and reports the time-out
      // there.
      if (next.error().Is(ErrTimeout)) continue;
      if (next.error().Is(ErrNoResponders)) {
        failure = ErrNoResponders;
        break;
      }
      // Taken off by a wake, or the connection went: a wake says why above;
      // otherwise the call waits out its time as it would for a reply.
      if (!refused->Get() && !ctx.Done()) {
        (void)ctx.WaitFor(end - std::chrono::steady_clock::now());
      }
    }
  }
  // Order matters: the callbacks are detached first, then the pointer is cleared under the lock,
  // and only then is the subscription freed. A wake that comes late finds null and does nothing.
  ctx.RemoveOnDone(on_done);
  watch.reset();
  {
    std::lock_guard lk(waker->mu);
    waker->sub = nullptr;
  }
  sub->reset();
  // Without a failure the loop has stored a message, so msg can be dereferenced. The no-responders
  // notice may also arrive as a message rather than as an error of NextMsg.
  if (!failure && msg->IsNoResponders()) failure = ErrNoResponders;
  if (failure) {
    LogPrefixed(fmt::format("nats request failed: {}", failure.message()));
    return failure;
  }
  if (auto err = DecodeReply(encoding, msg->data, reply)) {
    if (AsRPCError(err) == nullptr) LogPrefixed(fmt::format("response unmarshal failed: {}", err.message()));
    return err;
  }
  return Error();
}

Error CheckReplySubject(const RPCConn& nc, std::string_view reply) {
  const ServedSubjects* served = nc.Served();
  // A connection without a list of served subjects accepts any reply subject. StreamKeeper makes
  // the same check before its first heartbeat.
  if (served == nullptr) return Error();
  std::string hit = served->Match(reply);
  if (hit.empty()) return Error();
  // The reply itself may hold a credential: only the served subject is named.
  return Error::New("reply subject falls under the served subject " + hit);
}

Error PublishReply(const Message* reply, const ::busrpc::Error* e, RPCConn& nc, const std::string& subject,
                   std::string_view encoding) {
  if (auto err = CheckReplySubject(nc, subject)) {
    LogPrefixed(fmt::format("response not published: {}", err.message()));
    return err;
  }
  Result<std::string> payload = std::string();
  // An error wins over a reply given with it. With neither, a Void is sent, so that the caller
  // still gets an answer and does not wait until its timeout.
  if (e != nullptr) {
    // Reached, for example, when a server method fails with an empty text: RunCapturingFailures
    // makes it a CLIENT record with no message and a count of 0.
    if (e->type() == ::busrpc::Error::CLIENT && e->message().empty() && e->msgcount() == 0) {
      // All-zero would encode to the lone byte that means heartbeat.
      ::busrpc::Error named = *e;
      named.set_message("unknown error");
      payload = EncodeErrorReply(encoding, named);
    } else {
      payload = EncodeErrorReply(encoding, *e);
    }
  } else if (reply != nullptr) {
    payload = EncodeMessage(encoding, *reply);
  } else {
    payload = EncodeMessage(encoding, ::busrpc::Void());
  }
  if (!payload.ok()) {
    LogPrefixed(fmt::format("rpc response marshal failed: {}", payload.error().message()));
    return payload.error();
  }
  if (auto err = nc.Publish(subject, *payload)) {
    LogPrefixed(fmt::format("response publish failed: {}", err.message()));
    return err;
  }
  return Error();
}

CallResult RunCapturingFailures(const std::function<CallResult()>& f) {
  CallResult r;
  try {
    r = f();
  } catch (...) {
    // Anything thrown becomes a SERVER error, while an error that the method returns is its own
    // answer and is handled below. The caller gets only the text; the stack goes to the log.
    std::string text = utils::ErrorFromException(std::current_exception()).message();
    LogLine(fmt::format("Caught panic: {}\n{}", text, Trace()));
    return CallResult{nullptr, NewRPCError(::busrpc::Error::SERVER, text)};
  }
  // An error record returned directly keeps its type. One wrapped in another error is replaced by
  // a CLIENT record with the outer text, so the added context reaches the caller.
  if (r.err && TopRPCError(r.err) == nullptr) {
    r.err = NewRPCError(::busrpc::Error::CLIENT, r.err.message());
  }
  return r;
}

}  // namespace vesk::busrpc
