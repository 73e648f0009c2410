/*
 * Runs an actor's jobs by posting them to an HTTP endpoint and turning the answers into job
 * outcomes. NewWebHookHandler builds a handler from configuration entries, and Process then picks
 * the payload form for each job. The forms all end in post, which classifies the answer by status
 * code and, for request payloads, decodes a processing state from it. Two kinds of result travel
 * back: an Outcome, which ends the job or leaves it open, and an Error, of which only
 * SERVERTOOBUSY is worth another try. The message forms pass through messageLoop, which retries in
 * place and is the only user of the delay settings.
 */
#include "http/webhook.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/actor.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/json_forms.h"
#include "client/json_marshal.h"
#include "client/envelope/message.h"
#include "client/processing_context.h"
#include "client/settings.h"
#include "http/curl_post.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::http {

const char kWebHookServiceType[] = "http.webhook";

// A signal rather than a failure: messageLoop returns it once the outcome is settled, and Process
// then goes on to finish the job with that outcome.
const utils::Error ErrStopIteration = utils::Error::New("stop iteration");
const utils::Error ErrNoSuchInput = utils::Error::New("no such input");
const utils::Error ErrInvalidWebHookPayloadType = utils::Error::New("invalid webhook payload type");

namespace {

using utils::Error;
using utils::Result;
using Status = vesk::ActorProcessingState_Status;

// Registers through the constructor of a static object. The name is a constant array, so it is
// ready whatever the order of dynamic initialisation.
const client::ActorServiceRegistration registration(kWebHookServiceType, NewWebHookHandler);

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kProtobuf = "application/x-protobuf";
// Error texts built from an answer body take at most this much of it.
constexpr size_t kErrorBodyLimit = 262144;
// An ActorProcessingState answer larger than this is refused rather than
// held in memory.
constexpr size_t kStateBodyLimit = 16 << 20;

// Callers put the cause's message into the text themselves; the cause is attached as well.
Error Errorf(std::string text, const Error& cause) { return Error::WithCause(std::move(text), cause); }

// Marks a failure as temporary. messageLoop retries this error type alone, so a failure that a new
// attempt cannot cure must not be built here.
Error TooBusy(const std::string& text) {
  return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "[http.webhook] " + text);
}

bool IsTooBusy(const Error& err) {
  const auto* rec = busrpc::AsRPCError(err);
  return rec != nullptr && rec->type() == ::busrpc::Error::SERVERTOOBUSY;
}

// Go's strconv.Atoi, with its error texts.
Result<int64_t> Atoi(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped by hand: "+5" gives 5,
  // while "++5" is refused.
  int64_t v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto bad = [&](const char* why) {
    return Error::New(fmt::format("strconv.Atoi: parsing {}: {}", utils::Quote(s), why));
  };
  if (digits.empty() || digits.front() == '+') return bad("invalid syntax");
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return bad("value out of range");
  // Parsing must reach the end of the text, otherwise "20x" would pass as 20.
  if (ec != std::errc() || p != digits.data() + digits.size()) return bad("invalid syntax");
  return v;
}

// Blank pieces are skipped, so "200, 204," gives {200, 204}. A text of commas alone gives an empty
// list, which for the success codes means that the default applies.
Result<std::vector<int>> ParseCodes(std::string_view text) {
  std::vector<int> out;
  for (const auto& piece : utils::Split(text, ",")) {
    std::string_view p = utils::TrimSpace(piece);
    if (p.empty()) continue;
    auto v = Atoi(p);
    // Atoi works in 64 bits, so the range of int is checked before the cast below. Without this,
    // 4294967496 (2^32 + 200) would turn into 200.
    if (v.ok() && (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())) {
      v = Error::New(fmt::format("strconv.Atoi: parsing {}: value out of range", utils::Quote(p)));
    }
    if (!v.ok()) return Errorf(fmt::format("could not parse '{}': {}", p, v.error().message()), v.error());
    out.push_back(static_cast<int>(*v));
  }
  return out;
}

// Takes one header per line and skips blank lines. A single bad line fails the whole text.
Result<std::vector<Header>> ParseHeaders(std::string_view text) {
  std::vector<Header> out;
  for (const auto& raw : utils::Split(text, "\n")) {
    std::string_view line = utils::TrimSpace(raw);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A name must be there, and no control byte may cut the header
    // into two on the wire.
    bool control = std::any_of(line.begin(), line.end(),
                               [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
    // The cut is at the first colon, so "X-Time: 10:30" keeps "10:30" as its value. An empty value
    // is allowed and gets its own form when the header is sent; an empty name is not.
    std::string_view key = colon == std::string_view::npos ? std::string_view() : utils::TrimSpace(line.substr(0, colon));
    if (colon == std::string_view::npos || key.empty() || control) {
      return Error::New(fmt::format("invalid header line: {}", line));
    }
    out.push_back({std::string(key), std::string(utils::TrimSpace(line.substr(colon + 1)))});
  }
  return out;
}

// "25%" is 25 percent, a bare "1" a factor (100 percent).
Result<int64_t> ParseBackoff(std::string_view text) {
  // Only whole numbers are taken: "25%" gives 25, "2" gives 200, and a lone "%" fails because no
  // digits are left.
  bool percent = !text.empty() && text.back() == '%';
  auto v = Atoi(percent ? text.substr(0, text.size() - 1) : text);
  if (!v.ok()) return v.error();
  int64_t pct = *v;
  if (!percent) {
    // Checked before the multiplication, since signed overflow is undefined behaviour.
    if (pct > std::numeric_limits<int64_t>::max() / 100 || pct < std::numeric_limits<int64_t>::min() / 100) {
      return Error::New(fmt::format("strconv.Atoi: parsing {}: value out of range", utils::Quote(text)));
    }
    pct *= 100;
  }
  // A shrinking wait would retry in a busy loop.
  if (pct < 0) return Error::New(fmt::format("the backoff must not be negative, got {}", text));
  return pct;
}

// Zero is refused along with negative values. An initial delay of zero would stay zero however
// often NextRetryDelay scaled it, and the retries would spin.
Result<std::chrono::nanoseconds> ParsePositiveDuration(std::string_view text) {
  auto d = utils::ParseDuration(text);
  if (!d.ok()) return d.error();
  if (d->count() <= 0) return Error::New(fmt::format("the duration must be positive, got {}", text));
  return *d;
}

// The first entry with the key counts; an empty value is no value.
std::string ConfigValue(const vesk::Actor& actor, std::string_view key) {
  // The search stops at the first match even when its value is empty, so a later entry with the
  // same key is not reached.
  for (const auto& e : actor.config()) {
    if (e.key() == key) return e.value();
  }
  return {};
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, as that would match at every position.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Gives "name/id" for each input, for log lines. The id comes from the envelope if the input
// carries one, else from its position; bytes that do not form a UUID show as "?".
std::vector<std::string> InputsText(const vesk::ActorProcessRequest& req) {
  std::vector<std::string> out;
  for (const auto& in : req.inputs()) {
    std::string id_bytes = in.has_envelope() ? in.envelope().id() : in.position().envelopeid();
    auto id = api::UUIDFromBytes(id_bytes);
    out.push_back(in.name() + "/" + (id.ok() ? id->String() : std::string("?")));
  }
  return out;
}

std::string CodesText(const std::vector<int>& codes) {
  std::vector<std::string> parts;
  for (int c : codes) parts.push_back(std::to_string(c));
  return utils::FormatList(parts);
}

bool Contains(const std::vector<int>& codes, int c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); }

Result<std::string> MarshalProto(const google::protobuf::Message& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return Error::New("could not serialize " + m.GetTypeName());
  return out;
}

// A pipe between the task that feeds a body and the transfer that reads
// it; either side may give up, which ends the other.
class Pipe {
 public:
  // Copies the data in portions and blocks while the buffer is full. 600 KiB needs at least three
  // rounds, as the buffer holds 256 KiB. Success means that everything was buffered, not that it
  // has been read.
  Error Write(std::string_view p) {
    std::unique_lock lk(mu_);
    while (!p.empty()) {
      // A closed reader must also end this wait. Otherwise a writer facing a full buffer would
      // sleep forever once the transfer had stopped, and joining it would hang.
      cv_.wait(lk, [&] { return readerClosed_ || buf_.size() < kCapacity; });
      if (readerClosed_) return Error::New("io: read/write on closed pipe");
      size_t n = std::min(p.size(), kCapacity - buf_.size());
      buf_.insert(buf_.end(), p.begin(), p.begin() + n);
      p.remove_prefix(n);
      cv_.notify_all();
    }
    return {};
  }
  // Marks the end of the data. Bytes still in the buffer stay readable, and Read reports the end
  // only after them.
  Error Close() {
    std::lock_guard lk(mu_);
    if (readerClosed_) return Error::New("io: read/write on closed pipe");
    writerClosed_ = true;
    cv_.notify_all();
    return {};
  }
  // Blocks until there is data or one side has closed, and may return fewer bytes than asked for.
  // Call it with n above zero, because a result of 0 means the end.
  Result<size_t> Read(char* out, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !buf_.empty() || writerClosed_ || readerClosed_; });
    // Tested before the buffer, so bytes still waiting are dropped once the reader has given up.
    if (readerClosed_) return Error::New("io: read/write on closed pipe");
    size_t k = std::min(n, buf_.size());
    std::copy(buf_.begin(), buf_.begin() + k, out);
    buf_.erase(buf_.begin(), buf_.begin() + k);
    cv_.notify_all();
    return k;  // 0 once the writer closed and all was read
  }
  // Wakes both sides. Later calls to Write, Close and Read then return the closed-pipe error.
  void CloseReader() {
    std::lock_guard lk(mu_);
    readerClosed_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kCapacity = 256 * 1024;
  // Guards the buffer and both flags. The one condition variable serves waiting readers and
  // writers alike, so each change of state notifies all.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
};

}  // namespace

// The body of one post: bytes, a message's reader, or a pipe fed by a
// task that the body owns and joins.
struct WebHookHandler::Body {
  // Used only when neither a reader nor a pipe is set; post moves it out, so a Body serves a
  // single post.
  std::string bytes;
  std::unique_ptr<envelope::Reader> reader;
  // Shared with the feeder thread and the read function, each of which holds its own reference.
  std::shared_ptr<Pipe> pipe;
  std::thread feeder;

  // Closing comes before joining. If the endpoint answers before reading the whole body, the
  // feeder may be blocked in Write, and only the close lets it finish. The join is needed because
  // destroying a joinable std::thread terminates the program.
  ~Body() {
    if (pipe) pipe->CloseReader();
    if (feeder.joinable()) feeder.join();
  }

  // Feeds the encoded bytes through the pipe while the transfer reads.
  void Feed(std::string data, logger::Logger log) {
    // Call this at most once per Body, since assigning to a thread that is still joinable
    // terminates the program. The thread owns the data and its own reference to the pipe, so it
    // uses nothing of the Body itself.
    pipe = std::make_shared<Pipe>();
    feeder = std::thread([p = pipe, data = std::move(data), log]() {
      // A failure here is only logged. It means that the reading side closed first, and the post
      // has its own result to report.
      if (Error err = p->Write(data)) {
        log.Err(err).Msg("[http.webhook] could not write the bytes down the pipe");
        return;
      }
      if (Error err = p->Close()) log.Err(err).Msg("[http.webhook] could not close the pipe");
    });
  }

  // The function for a reader holds a bare pointer into this Body, so the Body must outlive the
  // transfer. The Post methods ensure this by keeping it on their stack until post returns.
  BodyReadFunc ReadFunc() {
    if (pipe) return [p = pipe](char* buf, size_t n) { return p->Read(buf, n); };
    if (reader) {
      return [r = reader.get()](char* buf, size_t n) -> Result<size_t> {
        for (;;) {
          auto k = r->Read(buf, n);
          if (!k.ok()) {
            // The end of the message is reported as 0 bytes, the same convention as Pipe::Read.
            if (k.error().Is(envelope::ErrEOF)) return size_t{0};
            return k.error();
          }
          if (*k > 0) return *k;  // an empty chunk is not the end
        }
      };
    }
    return {};
  }
};

// ---- Texts and small pieces

Result<WebHookPayloadType> WebHookPayloadTypeFromString(std::string_view text) {
  // Matching goes through WebHookPayloadTypeName, so both directions share one set of names. A new
  // payload type must also be added to the list below, or its name will be refused.
  if (text.empty()) return WebHookPayloadType::FullRequest;
  for (auto t : {WebHookPayloadType::FullRequest, WebHookPayloadType::Envelope, WebHookPayloadType::MessageContent,
                 WebHookPayloadType::MessageInRequest, WebHookPayloadType::MessageInEnvelope}) {
    if (WebHookPayloadTypeName(t) == text) return t;
  }
  return Errorf(fmt::format("{}: {}", ErrInvalidWebHookPayloadType.message(), text), ErrInvalidWebHookPayloadType);
}

std::string_view WebHookPayloadTypeName(WebHookPayloadType t) {
  switch (t) {
    case WebHookPayloadType::FullRequest: return "full-request";
    case WebHookPayloadType::Envelope: return "envelope";
    case WebHookPayloadType::MessageContent: return "message-content";
    case WebHookPayloadType::MessageInRequest: return "message-in-request";
    case WebHookPayloadType::MessageInEnvelope: return "message-in-envelope";
  }
  return "";
}

std::chrono::nanoseconds NextRetryDelay(std::chrono::nanoseconds delay, int64_t backoff_percent,
                                        std::chrono::nanoseconds max_delay) {
  // delay * (100 + backoff) / 100 without overflowing: split the product.
  const __int128 next = static_cast<__int128>(delay.count()) * (100 + static_cast<__int128>(backoff_percent)) / 100;
  // Compared in 128 bits before narrowing, so the cast below always fits. With 50 percent, 1s
  // grows to 1.5s and then 2.25s, until max_delay takes over.
  if (next >= max_delay.count()) return max_delay;
  return std::chrono::nanoseconds(static_cast<int64_t>(next));
}

// Works on plain text, so a URL that would not parse is masked too, with or without a scheme.
// "u:p@h/a?k=1#f" becomes "***@h/a?***#f".
std::string RedactURL(std::string_view url) {
  std::string out;
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  out.append(url.substr(0, start));
  // The last "@" of the authority counts, so a password that contains one is masked whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.append("***@");
    out.append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }
  if (end == std::string_view::npos) return out;
  std::string_view rest = url.substr(end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q));
  out.append("?***");
  if (size_t frag = rest.find('#', q); frag != std::string_view::npos) out.append(rest.substr(frag));
  return out;
}

// ---- Building the service

Result<std::shared_ptr<client::ActorService>> NewWebHookHandler(std::shared_ptr<client::Actor> actor,
                                                               const client::Settings&) {
  const vesk::Actor& rec = actor->Options.Actor;
  auto h = std::make_shared<WebHookHandler>();

  h->url = ConfigValue(rec, "http.webhook.url");
  if (h->url.empty()) {
    actor->Log.Error().Msg("No webhook on this actor");
    return Error::New("no webhook on this actor");
  }
  if (std::string v = ConfigValue(rec, "http.webhook.headers"); !v.empty()) {
    auto headers = ParseHeaders(v);
    if (!headers.ok()) return Error::Wrap("error parsing http.webhook.headers", headers.error());
    h->headers = std::move(headers).value();
  }
  {
    // The short names stand for the two full types. Other text is kept as written and must equal
    // one of the full types, or the construction fails below for want of a marshaler.
    std::string v = ConfigValue(rec, "http.webhook.content-type");
    if (v.empty() || v == "json") {
      h->contentType = kJSON;
    } else if (v == "proto" || v == "protobuf") {
      h->contentType = kProtobuf;
    } else {
      h->contentType = v;
    }
  }
  {
    std::string v = ConfigValue(rec, "http.webhook.json-item-encoding");
    auto encs = client::ParseItemEncodingList(v.empty() ? "binary" : v);
    if (!encs.ok()) return Error::New("error parsing http.weebhook.json-item-encoding");
    h->jsonItemEncodings = std::move(encs).value();
  }
  if (std::string v = ConfigValue(rec, "http.webhook.http-codes.success"); !v.empty()) {
    auto codes = ParseCodes(v);
    if (!codes.ok()) return Error::Wrap("error parsing http.webhook.http-codes.success", codes.error());
    h->successHTTPCodes = std::move(codes).value();
  }
  if (std::string v = ConfigValue(rec, "http.webhook.http-codes.temporary-failure"); !v.empty()) {
    auto codes = ParseCodes(v);
    if (!codes.ok()) return Error::Wrap("error parsing http.webhook.http-codes.temporary-failure", codes.error());
    h->temporaryFailureHTTPCodes = std::move(codes).value();
  }
  if (std::string v = ConfigValue(rec, "http.webhook.retry.backoff"); !v.empty()) {
    auto b = ParseBackoff(v);
    if (!b.ok()) return Error::Wrap("error parsing http.webhook.retry.backoff", b.error());
    h->retryBackoff = *b;
  }
  // Ties each key to its field so that all three are parsed by the same rule. A missing or empty
  // entry leaves the field's default in place.
  struct DurationKey {
    const char* key;
    std::chrono::nanoseconds* field;
  };
  for (auto [key, field] : {DurationKey{"http.webhook.retry.initial-delay", &h->retryInitialDelay},
                            DurationKey{"http.webhook.retry.max-delay", &h->retryMaxDelay},
                            DurationKey{"http.webhook.retry.timeout", &h->retryTimeout}}) {
    std::string v = ConfigValue(rec, key);
    if (v.empty()) continue;
    auto d = ParsePositiveDuration(v);
    if (!d.ok()) return Error::Wrap(fmt::format("error parsing {}", key), d.error());
    *field = *d;
  }
  {
    auto t = WebHookPayloadTypeFromString(ConfigValue(rec, "http.webhook.payload-type"));
    if (!t.ok()) return Error::Wrap("error parsing http.webhook.payload-type", t.error());
    h->payloadType = *t;
  }

  // Must follow the parsing of the payload type. The two request forms expect a processing state
  // in the answer, hence 200; the other forms ignore the body of a success, hence 204.
  if (h->successHTTPCodes.empty()) {
    switch (h->payloadType) {
      case WebHookPayloadType::FullRequest:
      case WebHookPayloadType::MessageInRequest: h->successHTTPCodes = {200}; break;
      default: h->successHTTPCodes = {204}; break;
    }
  }

  // The JSON marshalers capture copies of the encodings, so changing jsonItemEncodings afterwards
  // has no effect on them.
  if (h->contentType == kJSON) {
    h->requestMarshaler = [encs = h->jsonItemEncodings](const vesk::ActorProcessRequest& r) {
      return client::JSONMarshal(encs, r);
    };
    h->envelopeMarshaler = [encs = h->jsonItemEncodings](const vesk::Envelope& e) { return client::JSONMarshal(encs, e); };
  } else if (h->contentType == kProtobuf) {
    h->requestMarshaler = [](const vesk::ActorProcessRequest& r) { return MarshalProto(r); };
    h->envelopeMarshaler = [](const vesk::Envelope& e) { return MarshalProto(e); };
  } else {
    return Error::New("no marshaler for contenttype: " + h->contentType);
  }
  return std::shared_ptr<client::ActorService>(h);
}

// ---- Posting

WebHookHandler::WebHookHandler() : pool_(std::make_shared<CurlPool>()) {}

// Encodes the whole request in memory and posts it as plain bytes. The endpoint must answer a
// success code with an ActorProcessingState.
Result<Outcome> WebHookHandler::PostRequest(client::ActorProcessingContext& ctx, const vesk::ActorProcessRequest& req,
                                            const std::string& msgtype) const {
  auto bytes = requestMarshaler(req);
  if (!bytes.ok()) return Errorf("[http.webhook] error encoding the payload: " + bytes.error().message(), bytes.error());
  Body body;
  body.bytes = std::move(bytes).value();
  ctx.Log.Debug()
      .Str("url", RedactURL(urlFor(msgtype)))
      .Strs("inputs", InputsText(req))
      .Str("content-type", contentType)
      .Msg("posting request");
  return post(ctx, msgtype, body, true);
}

Result<Outcome> WebHookHandler::PostEnvelope(client::ActorProcessingContext& ctx, const envelope::EnvelopePtr& env,
                                             const std::string& msgtype) const {
  // The envelope is completed first because the marshaler needs all of its content. A failure here
  // or in the encoding is not SERVERTOOBUSY, so messageLoop does not retry it.
  auto complete = envelope::CompleteWithContext(ctx.Context, env);
  if (!complete.ok()) {
    return Errorf("[http.webhook] failed to read the envelope: " + complete.error().message(), complete.error());
  }
  auto bytes = envelopeMarshaler(**complete);
  if (!bytes.ok()) return Errorf("[http.webhook] error encoding the payload: " + bytes.error().message(), bytes.error());
  Body body;
  // The feeder starts before the post does. If post returns early, for instance on a bad URL, the
  // destructor of the body stops the thread.
  body.Feed(std::move(bytes).value(), ctx.Log);
  ctx.Log.Debug()
      .Str("url", RedactURL(urlFor(msgtype)))
      .Str("envelope-id", env->ID().String())
      .Str("content-type", contentType)
      .Msg("posting envelope");
  return post(ctx, msgtype, body, false);
}

Result<Outcome> WebHookHandler::PostContent(client::ActorProcessingContext& ctx, const envelope::MessagePtr& msg) const {
  Body body;
  // The transfer pulls the message's bytes straight from this reader. They are not encoded, yet
  // the configured content type is still the one announced.
  body.reader = msg->Reader();
  ctx.Log.Debug()
      .Str("url", RedactURL(urlFor(msg->MsgType())))
      .Str("msgtype", msg->MsgType())
      .Str("content-type", contentType)
      .Msg("posting content");
  return post(ctx, msg->MsgType(), body, false);
}

// An empty msgtype simply removes the placeholder; Process passes one when whole requests or
// envelopes are posted.
std::string WebHookHandler::urlFor(const std::string& msgtype) const {
  std::string u = url;
  ReplaceAll(u, "{msgtype}", msgtype);
  return u;
}

Result<Outcome> WebHookHandler::post(client::ActorProcessingContext& ctx, const std::string& msgtype, Body& body,
                                     bool expect_state) const {
  CurlRequest req;
  req.url = urlFor(msgtype);
  // Checked after the message type has been filled in, so the test covers the URL really used. The
  // error is a plain one and causes no retry.
  if (Error err = CheckURL(req.url)) return Errorf("failed to forge the request: " + err.message(), err);

  // Extra headers replace any earlier one of the same name.
  std::vector<Header> all = {{"Content-Type", contentType}, {"Accept", contentType}};
  // Names match without regard to case, so a configured "content-type" replaces the default. Among
  // configured headers of the same name, the last one stands.
  for (const auto& h : headers) {
    auto same = [&](const Header& o) { return utils::EqualFoldASCII(o.Key, h.Key); };
    all.erase(std::remove_if(all.begin(), all.end(), same), all.end());
    all.push_back(h);
  }
  for (const auto& h : all) {
    // "Name;" is how curl sends a header with an empty value.
    req.headers.push_back(h.Value.empty() ? h.Key + ";" : h.Key + ": " + h.Value);
  }
  if (body.reader || body.pipe) {
    req.read = body.ReadFunc();
  } else {
    req.bytes = std::move(body.bytes);
  }

  // Tells the transfer how much of the answer to keep once the status is known. The tests must
  // agree with the status checks further down, or an error text or a state would be cut at the
  // wrong size.
  auto limit = [&](int status) -> size_t {
    if (Contains(temporaryFailureHTTPCodes, status) || !Contains(successHTTPCodes, status)) return kErrorBodyLimit;
    return expect_state ? kStateBodyLimit : 0;
  };
  auto answer = Post(*pool_, ctx.Context, req, limit);
  if (!answer.ok()) {
    // The body's own failure, not the endpoint's: no point in retrying.
    if (answer.error().Is(ErrBodyRead)) return answer.error();
    return TooBusy(fmt::format("Post {}: {}", utils::Quote(RedactURL(req.url)), answer.error().message()));
  }
  const PostAnswer& a = *answer;
  // If the answer's body could not be read, the reason takes its place in the error text.
  auto error_body = [&] { return a.bodyErr ? "Could not read body: " + a.bodyErr.message() : a.body; };

  // Comes before the success test, so a code found in both lists counts as a temporary failure.
  if (Contains(temporaryFailureHTTPCodes, a.status)) {
    return TooBusy("Temporary failure: " + a.statusLine + error_body());
  }
  // An unexpected status is a final answer. It is returned as an Outcome and not as an Error, so
  // the job ends with this log message and nothing is retried.
  if (!Contains(successHTTPCodes, a.status)) {
    Outcome o;
    o.status = vesk::ActorProcessingState::ERROR;
    o.messages.push_back(client::ErrorLogMessage(
        fmt::format("[http.webhook] Invalid http status. Expected one of {}, got {}.\nThe response body is:\n{}",
                    CodesText(successHTTPCodes), a.statusLine, error_body())));
    return o;
  }
  if (!expect_state) return Outcome{};

  // Reading the answer: an ActorProcessingState, in one of the two forms.
  vesk::ActorProcessingState state;
  // A cut body must be caught before decoding, because a protobuf message that breaks off between
  // two fields still parses, only with fields missing.
  auto body_error = [&]() -> Error {
    if (a.bodyErr) return a.bodyErr;
    if (a.truncated) return Error::New(fmt::format("the response is over {} bytes", kStateBodyLimit));
    return {};
  };
  if (a.contentType.empty()) {
    return Error::New("[http.webhook] missing Content-Type header in the response from the webhook");
  } else if (a.contentType == kJSON) {
    Error err = body_error();
    if (!err) {
      err = client::UnmarshalJSON(a.body, &state);
    }
    if (err) return Errorf("[http.webhook] error decoding json response: " + err.message(), err);
  } else if (a.contentType == kProtobuf) {
    if (Error err = body_error()) return Errorf("[http.webhook] error reading response: " + err.message(), err);
    if (!state.ParseFromString(a.body)) {
      return Error::New("[http.webhook] error decoding protobuf response: proto: cannot parse invalid wire-format data");
    }
  } else {
    return Error::New(fmt::format(
        "[http.webhook] invalid Content-Type header in the response from the webhook. Expected 'application/json' or "
        "'application/x-protobuf', got {}",
        a.contentType));
  }
  if (state.status() == vesk::ActorProcessingState::ERROR && state.messages_size() == 0) {
    *state.add_messages() =
        client::ErrorLogMessage("[http.webhook] The webhook returned a 'ERROR' state without any error message");
  }
  Outcome o;
  // The endpoint's status is taken over as sent. PENDING therefore stops messageLoop and makes
  // Process leave the job open.
  o.status = state.status();
  o.messages.assign(state.messages().begin(), state.messages().end());
  return o;
}

// ---- Handling a job

Error WebHookHandler::Process(std::shared_ptr<client::ActorProcessingContext> ctx) {
  ctx->Log.Debug()
      .Str("payloadtype", std::string(WebHookPayloadTypeName(payloadType)))
      .Strs("inputs", InputsText(ctx->Request))
      .Msg("handling request");

  // Starts as SUCCESS, so in the envelope and message forms a job without inputs ends successfully
  // with nothing posted.
  Outcome outcome;
  switch (payloadType) {
    case WebHookPayloadType::Envelope:
      for (const auto& in : ctx->Request.inputs()) {
        auto env = ctx->GetEnvelope(in.name());
        if (!env.ok()) return env.error();
        auto r = PostEnvelope(*ctx, *env, "");
        if (!r.ok()) return r.error();
        outcome = std::move(r).value();
        // Leaves the loop over the inputs, so those after the first outcome other than SUCCESS are
        // not posted. The break below belongs to the switch.
        if (outcome.status != vesk::ActorProcessingState::SUCCESS) break;
      }
      break;
    case WebHookPayloadType::FullRequest: {
      // A copy, so that filling in the envelopes leaves the job's own request unchanged.
      vesk::ActorProcessRequest req = ctx->Request;
      for (auto& in : *req.mutable_inputs()) {
        auto env = ctx->GetEnvelope(in.name());
        if (!env.ok()) return env.error();
        auto complete = envelope::CompleteWithContext(ctx->Context, *env);
        if (!complete.ok()) return complete.error();
        *in.mutable_envelope() = **complete;
        // The input now carries the envelope itself, so the position that referred to it is
        // dropped.
        in.clear_position();
      }
      auto r = PostRequest(*ctx, req, "");
      if (!r.ok()) return r.error();
      outcome = std::move(r).value();
      break;
    }
    default:
      for (const auto& in : ctx->Request.inputs()) {
        auto env = ctx->GetEnvelope(in.name());
        if (!env.ok()) return env.error();
        Error err = messageLoop(*ctx, in.name(), *env, outcome);
        // A failed or open delivery ends the job: a later input's success
        // must not hide it.
        if (err.Is(ErrStopIteration)) break;
        // The job is neither ended nor detached on this path; the caller gets the error,
        // SERVERTOOBUSY among others.
        if (err) return err;
      }
      break;
  }

  if (outcome.status == vesk::ActorProcessingState::PENDING) {
    ctx->Detach();
  } else {
    ctx->End(outcome.status, std::move(outcome.messages));
  }
  return {};
}

Error WebHookHandler::messageLoop(client::ActorProcessingContext& ctx, const std::string& input,
                                  const envelope::EnvelopePtr& env, Outcome& outcome) const {
  // Lives for one call, hence for one input. It stays true until the input's first message has an
  // outcome.
  bool first_try = true;
  std::chrono::nanoseconds delay = retryInitialDelay;
  // Not the actor's logger: these lines stay local.
  const logger::Logger log = ctx.Log.NoVeskLogger();

  auto attempt = [&](const envelope::MessagePtr& original) -> Result<Outcome> {
    // Each attempt reads a clone, so that a retry posts the whole message
    // again.
    envelope::MessagePtr msg = original->Clone();
    switch (payloadType) {
      case WebHookPayloadType::MessageInRequest: {
        const auto* in = ctx.GetInput(input);
        // Not a SERVERTOOBUSY error, so the loop below turns it into an ERROR outcome.
        if (in == nullptr) return Errorf(ErrNoSuchInput.message() + ": input", ErrNoSuchInput);
        auto reader = msg->ChunkReader();
        // All chunks are read before the request is built, since the event states their number:
        // three chunks give an item count of 3 and three items.
        auto chunks = envelope::ReadAllChunks(*reader);
        if (!chunks.ok()) return chunks.error();
        vesk::ActorProcessRequest req;
        *req.mutable_context() = ctx.Request.context();
        auto* rin = req.add_inputs();
        rin->set_name(in->name());
        auto* e = rin->mutable_envelope();
        e->set_id(env->ID().ToBytes());
        e->add_eventids(msg->ID().ToBytes());
        auto* ev = e->add_events();
        ev->set_id(msg->ID().ToBytes());
        ev->set_type(msg->MsgType());
        // The message stands alone in this request, so its index is 1 even if it was the third in
        // its envelope.
        ev->set_index(1);
        ev->set_itemcount(chunks->size());
        ev->set_checksum(original->Checksum().AsUint32());
        for (const auto& c : *chunks) ev->add_items(*c);
        return PostRequest(ctx, req, msg->MsgType());
      }
      case WebHookPayloadType::MessageInEnvelope:
        // Wraps the one message in a new envelope that keeps the original's id, so the endpoint
        // can tell which envelope it came from.
        return PostEnvelope(ctx, envelope::NewEnvelopeWithID({msg}, env->ID()), msg->MsgType());
      default:
        return PostContent(ctx, msg);
    }
  };

  return envelope::ForEachMessage(*env, [&](const envelope::MessagePtr& msg) -> Error {
    // The time limit runs for each message separately and includes the time spent posting.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      auto r = attempt(msg);
      if (r.ok()) {
        outcome = std::move(r).value();
        break;
      }
      // Any other error becomes an ERROR outcome with its text as the log message. The envelope
      // and full-request forms differ here: they return such an error from Process.
      if (!IsTooBusy(r.error())) {
        outcome = Outcome{vesk::ActorProcessingState::ERROR, {client::ErrorLogMessage(r.error().message())}};
        break;
      }
      // No message of this input has been accepted yet, so the job can be handed back at once.
      // Later on, handing it back would mean posting the earlier messages again, which is why they
      // are retried in place.
      if (first_try) {
        log.Warn().Msg("server unvailable error on first try: returning SERVERTOOBUSY");
        return r.error();
      }
      // Checked before the wait, so the limit can be passed by one delay. With the defaults, a
      // failure after 59 minutes may still wait 5 minutes and try once more.
      const auto waited = std::chrono::steady_clock::now() - started;
      if (waited > retryTimeout) {
        log.Warn()
            .Dur("delay", std::chrono::duration_cast<std::chrono::nanoseconds>(waited))
            .Msg("server unvailable error and waited for too long: returning SERVERTOOBUSY");
        return r.error();
      }
      log.Warn().Dur("delay", delay).Msg("server unvailable error. waiting before new attempt");
      // A wait cut short by the context gives up with the last SERVERTOOBUSY error.
      if (ctx.Context.WaitFor(delay)) return r.error();
      // Grown only after the wait, so the first wait is the initial delay exactly as configured,
      // even if that is above the maximum.
      delay = NextRetryDelay(delay, retryBackoff, retryMaxDelay);
      log.Info().Msg("new attempt");
    }
    // From here on a busy endpoint is retried in place, and the next message starts again from the
    // initial delay.
    first_try = false;
    delay = retryInitialDelay;
    // An empty error moves on to the next message; any status other than SUCCESS, PENDING
    // included, stops the iteration with the outcome already stored for Process.
    if (outcome.status == vesk::ActorProcessingState::SUCCESS) return {};
    return ErrStopIteration;
  });
}

}  // namespace vesk::http
