/*
 * Answers the four "/{actor}/..." HTTP routes by opening a bus client with the caller's
 * credentials, doing one operation as the named actor and writing the outcome back. Each route
 * starts in getActor, which goes through newClient, SetupCredentials and ExtractCredentials; a
 * posted body is read only after that. The output and request routes turn the posted envelope into
 * a streaming one with wrapEnvelope before the actor sends it. The processrequest route has its
 * reply written by a subscription callback and hands its client to the closer thread of
 * Gateway::Impl, while the other three close theirs on return. NewGateway must have filled impl_
 * before a route or Shutdown runs.
 */
#include "http/gateway.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/actor.h"
#include "client/api/busrpc/conn.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/envelope_sender.h"
#include "client/api/fragments_builder.h"
#include "client/json_marshal.h"
#include "client/processing_context.h"
#include "client/store.h"
#include "client/utils/base64.h"
#include "http/processing_end_body.h"
#include "http/webhook_clients.h"

namespace vesk::http {

using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;

const Error ErrNoAPIKey = Error::New("no API key found in the request");

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";
// The routes that take a body compare Content-Type with this for equality, so a value with
// parameters after it is decoded as JSON. The processrequest route searches for it inside Accept
// instead.
constexpr std::string_view kProtobuf = "application/x-protobuf";

// A plain-text reply; the caller's input may be in the body, so the
// browser is told not to guess another type.
void Plain(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kTextPlain);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A JSON string with <, > and & escaped, as HTML-safe encoders write it.
std::string HTMLSafeJSONString(std::string_view s) {
  std::string raw;
  client::utils::AppendJSONString(raw, s);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  // U+2028 and U+2029 end lines in script sources.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"\xe2\x80\xa8", "\\u2028"},
                          {"\xe2\x80\xa9", "\\u2029"}}) {
    // The search resumes behind the six characters just written, which take the place of three
    // bytes.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

// The body, read only once the caller's key and actor were admitted; false
// when the caller has been answered.
bool ReadBody(ResponseWriter& w, Request& r) {
  // On success the bytes are in r.Body, where the handlers decode them.
  Error err = r.ReadBody();
  if (!err) return true;
  if (err.Is(ErrBodyTooLarge)) {
    Plain(w, 413, "request body too large\n");
  } else {
    Plain(w, 400, "Error reading body: " + err.message());
  }
  return false;
}

// HTMLSafeJSONString supplies the quotes as well, so a message that repeats an actor name or the
// keys of a body still gives valid JSON.
std::string ErrorObject(std::string_view message) { return "{\"error\":" + HTMLSafeJSONString(message) + "}"; }

// A key that names an account without proving anything: for the gateway's
// certificate, "gateway" is the gateway itself and a PEM certificate is
// the account that owns it; ":" separates the webhook form.
bool KeyRefused(std::string_view key) {
  if (key == "gateway") return true;
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  if (key.rfind("-----BEGIN", 0) == 0) return true;
  // The bytes are taken as unsigned: where char is signed, a byte from 0x80 up would be negative,
  // count as below 0x20 and have the key refused.
  for (unsigned char c : key) {
    if (c == ':' || c < 0x20 || c == 0x7f) return true;
  }
  // An empty key passes, since ExtractCredentials also serves callers with Basic credentials only;
  // newClient is what insists on a key.
  return false;
}

// Empty is allowed because an ID is made later, by EnsureEnvelopeID for the envelope and by
// wrapEnvelope for an event. Any other length than a UUID's is refused before the bytes reach
// UUIDFromBytes.
bool ValidID(const std::string& bytes) { return bytes.empty() || bytes.size() == api::UUID::Size(); }

// Empty, or the nil UUID's 16 zero bytes (the JSON form reads "" so).
bool NilID(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

// Checks the IDs of a posted envelope: they are used as they are.
Error CheckEnvelope(const vesk::OutputRequest& req) {
  if (!req.has_envelope()) return Error::New("the body holds no envelope");
  if (!ValidID(req.envelope().id())) return Error::New("invalid envelope ID");
  for (const auto& ev : req.envelope().events()) {
    if (!ValidID(ev.id())) return Error::New("invalid event ID");
  }
  return {};
}

// A JSON body that decodes to no envelope is mostly an envelope posted
// bare: say what the body must look like rather than what the decoder met.
Error ExplainJSONBody(const std::string& body, const Error& err) {
  static const std::string form =
      R"(: the body must be a JSON object with the envelope under "envelope", such as )"
      R"({"envelope": {"events": [{"type": "t", "encoding": "text", "items": ["x"]}]}})";
  // With exceptions turned off, a syntax error gives a discarded value, which must be tested
  // before the type is.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New(err.message() + form);
  if (!j.is_object()) return Error::New("the body is not a JSON object" + form);
  for (const char* k : {"envelope", "Envelope"}) {
    // With the key present the shape is right and the decoder's message is the more exact one, so
    // it goes back unchanged. An "invalid event ID" from CheckEnvelope passes through here too.
    if (j.contains(k)) return err;
  }
  std::string keys;
  // Joins the quoted keys with commas: a body with "events" and "id" gives "events", "id". An
  // empty object leaves the list empty, and the message then omits the part in parentheses.
  for (const auto& [k, v] : j.items()) keys += (keys.empty() ? "\"" : ", \"") + k + "\"";
  return Error::New("the body has no \"envelope\"" + (keys.empty() ? std::string() : " (its keys: " + keys + ")") + form);
}

}  // namespace

// ---- Credentials

Result<Credentials> ExtractCredentials(const Request& r) {
  Credentials c;
  c.APIKey = r.Header("Vesk-API-Key");
  // The test for empty keeps a bare "?key=" from erasing the key sent in the header.
  if (std::string q = r.Query("key"); !q.empty()) c.APIKey = std::move(q);
  // Tested after the query has replaced the header, so one check covers whichever key is going to
  // be used.
  if (KeyRefused(c.APIKey)) return Error::New("invalid APIKey");
  std::string auth = r.Header("Authorization");
  // Two kinds of credentials are refused rather than ranked, so it is never unclear which one the
  // connection used.
  if (!c.APIKey.empty() && !auth.empty()) return Error::New("invalid headers: too many credentials");
  if (c.APIKey.empty() && !auth.empty()) {
    // The first blank splits type and value: "Basic YTpi" gives "Basic" and "YTpi", which decodes
    // to "a:b".
    size_t blank = auth.find(' ');
    if (blank == std::string::npos) return Error::New("invalid Authorization header");
    std::string type = auth.substr(0, blank);
    std::string value = auth.substr(blank + 1);
    if (type == "Basic") {
      auto decoded = client::utils::DecodeBase64(value);
      if (!decoded.ok()) return Error::WithCause("decoding Authorization: " + decoded.error().message(), decoded.error());
      // Only the first colon separates, so a password may hold more of them: "a:b:c" is user "a"
      // with password "b:c".
      size_t colon = decoded->find(':');
      if (colon == std::string::npos) return Error::New("decoding Authorization: invalid user:password");
      c.User = decoded->substr(0, colon);
      c.Password = decoded->substr(colon + 1);
    } else if (!type.empty()) {
      // Reached for a type such as "Bearer". A header that begins with a blank has an empty type
      // and ends up with no credentials and no error.
      return Error::New("invalid Authorization type: " + type);
    }
  }
  return c;
}

Error SetupCredentials(const Request& r, busrpc::ConnectOptions& opts) {
  auto c = ExtractCredentials(r);
  if (!c.ok()) return c.error();
  // All three are assigned even when empty, so a token, user or password already in the gateway's
  // own options does not carry over into a caller's connection.
  opts.token = c->APIKey;
  opts.user = c->User;
  opts.password = c->Password;
  return {};
}

// ---- Gateway

// Per-request clients of "/{actor}/processrequest" stay open a little
// after the route returns; one thread closes them when their time comes.
struct Gateway::Impl {
  WebHookClients webhooks;
  // Guards pending and stopping, and is held while CloseLater starts closer, so two routes cannot
  // both start the thread.
  std::mutex mu;
  std::condition_variable cv;
  // Deadlines with their clients, in order of insertion. Run looks at the front only, which is
  // enough while the delay stays the same: the clock is read under mu, so later entries have later
  // deadlines.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<client::Client>>> pending;
  // Set once by Stop and not cleared again; from then on CloseLater queues nothing.
  bool stopping = false;
  std::thread closer;

  void CloseLater(std::shared_ptr<client::Client> c, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu);
    // After Stop there may be no thread left to empty the queue, so the client is closed here, on
    // the caller's thread and without the delay.
    if (stopping) {
      c->Close();
      return;
    }
    pending.emplace_back(std::chrono::steady_clock::now() + delay, std::move(c));
    // The thread starts with the first client to close, so a gateway that hands out no jobs runs
    // none. Its Run blocks on mu until this method lets go of it.
    if (!closer.joinable()) {
      closer = std::thread([this] { Run(); });
    }
    cv.notify_all();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "gw-closer");
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      // The queue is tested before stopping, so that Stop does not end the thread while clients
      // still wait to be closed.
      if (pending.empty()) {
        if (stopping) return;
        cv.wait(lock);
        continue;
      }
      // The pair is copied, which keeps the client alive after pop_front and while mu is released.
      auto [at, c] = pending.front();
      // Stopping overrides the deadline: with the default delay of 1000 ms, a client queued at 0
      // ms is closed at about 1000 ms, but at about 300 ms if Stop is called then.
      if (!stopping && std::chrono::steady_clock::now() < at) {
        cv.wait_until(lock, at);
        continue;
      }
      pending.pop_front();
      // The close runs without mu, so routes that queue a client and Stop itself do not wait for
      // it.
      lock.unlock();
      c->Close();
      lock.lock();
    }
  }

  // May be called again, as Shutdown and then the destructor do: after the first join closer is no
  // longer joinable.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      cv.notify_all();
    }
    // The join is outside the locked block because Run needs mu to see stopping; joining with it
    // held would deadlock.
    if (closer.joinable()) closer.join();
  }
};

Gateway::~Gateway() {
  // Covers a gateway destroyed without Shutdown. A std::thread destroyed while still joinable
  // terminates the process.
  if (impl_) impl_->Stop();
}

std::shared_ptr<Gateway> NewGateway(client::COptions options, logger::Logger log,
                                    std::shared_ptr<logger::Writer> log_output) {
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  std::shared_ptr<Gateway> g(new Gateway());
  g->veskOptions_ = std::move(options);
  g->log_ = std::move(log);
  g->logOutput_ = std::move(log_output);
  g->impl_ = std::make_shared<Gateway::Impl>();
  // One store for every per-request client, instead of opening the file
  // for each request.
  if (!g->veskOptions_.PersistentStore) {
    // Only used when the options bring no store of their own. A failed open does not stop
    // construction: the option just stays unset.
    std::string path = g->veskOptions_.PersistentStorePath.empty() ? "pstore.db" : g->veskOptions_.PersistentStorePath;
    auto store = client::FilePersistentStore::New(path);
    if (store.ok()) {
      g->veskOptions_.PersistentStore = std::make_shared<client::FilePersistentStore>(std::move(store).value());
    }
  }
  // The router is a member of the gateway, so handlers holding a shared_ptr to it would form a
  // cycle and keep it alive for good. Each call locks the weak pointer instead, which also keeps
  // the gateway alive until the route returns.
  std::weak_ptr<Gateway> weak = g;
  auto bind = [weak](void (Gateway::*route)(ResponseWriter&, Request&)) {
    return [weak, route](ResponseWriter& w, Request& r) {
      if (auto self = weak.lock()) ((*self).*route)(w, r);
    };
  };
  g->router_.Handle("/{actor}/request", bind(&Gateway::RequestHandler));
  g->router_.Handle("/{actor}/output", bind(&Gateway::OutputHandler));
  g->router_.Handle("/{actor}/processrequest", bind(&Gateway::ProcessRequestHandler));
  g->router_.Handle("/{actor}/processingend", bind(&Gateway::ProcessingEndHandler));
  return g;
}

Error Gateway::Startup() { return impl_->webhooks.Startup(veskOptions_, log_, logOutput_); }

Context Gateway::ClientDone() const { return impl_->webhooks.ClientDone(); }

void Gateway::Shutdown() {
  impl_->webhooks.Shutdown();
  // A processrequest route that finishes after this has its client closed at once by CloseLater.
  impl_->Stop();
}

// The JSON counterpart of Plain, for the job routes; it also logs when the write fails.
void Gateway::returnError(ResponseWriter& w, int status, const std::string& message) {
  w.SetHeader("Content-Type", kJSON);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  if (auto err = w.Write(ErrorObject(message))) log_.Error().Err(err).Msg("error writing response");
}

Result<std::shared_ptr<client::Client>> Gateway::newClient(const Request& r) {
  // Basic credentials alone stop here, before any connection is tried. Since ExtractCredentials
  // refuses a key beside Authorization, a client made here connects with a key and without user or
  // password.
  if (r.Header("Vesk-API-Key").empty() && r.Query("key").empty()) return ErrNoAPIKey;
  // Works on a copy: the caller's credentials must not get into veskOptions_, which all requests
  // share.
  client::COptions o = veskOptions_;
  if (auto err = SetupCredentials(r, o.ConnOptions)) return err;
  auto c = client::NewClient(logOutput_, std::move(o), log_);
  if (!c.ok()) return c.error();
  if (auto err = (*c)->Connect()) {
    (*c)->Close();
    // The daemon refuses a key that names no account as any other login.
    if (err.Is(busrpc::ErrAuthorization)) return Error::New("invalid APIKey");
    return err;
  }
  return *c;
}

// Either the name or the ID of an entry is enough. Entries without a name are skipped in the name
// test, and the ID is converted only after its length was checked.
bool Gateway::configured(const client::Actor& actor) const {
  for (const auto& a : veskOptions_.ActorList) {
    if (!a.Actor.name().empty() && a.Actor.name() == actor.Name) return true;
    if (a.Actor.id().size() == api::UUID::Size() && api::MustUUIDFromBytes(a.Actor.id()) == actor.ID) return true;
  }
  return false;
}

// Owns the client until it succeeds: every error after the connection closes it. On success that
// duty passes to the route, which uses ClientCloser or DelayedClose for it.
Result<Gateway::BoundActor> Gateway::getActor(const Request& r) {
  const std::string name = r.Var("actor");
  auto c = newClient(r);
  if (!c.ok()) return c.error();
  std::shared_ptr<client::Actor> actor;
  // The path variable is tried as a UUID first, so a name that reads as one is looked up by ID
  // only.
  if (auto id = api::UUIDFromString(name); id.ok()) {
    actor = (*c)->GetActor(*id);
  } else {
    actor = (*c)->GetActorByName(name);
  }
  // The client also learns the account's other actors when it connects;
  // the gateway serves only those of its configuration, and of them only
  // the caller's own: the daemon would refuse every request for another
  // account's. The key's own account may learn what is missing.
  if (actor && !(*c)->OwnsActor(actor->ID)) actor.reset();
  if (actor && !configured(*actor)) {
    (*c)->Close();
    return Error::New(fmt::format(
        "no such actor: {}; the gateway serves the actors of its configuration only: list it in the gateway's "
        "'actors' with its ID ({})",
        name, actor->ID.String()));
  }
  if (!actor) {
    (*c)->Close();
    // Reached for an unknown name and for another account's actor alike, so the reply does not
    // tell the two apart.
    return Error::New("no such actor: " + name);
  }
  return BoundActor{*c, actor};
}

namespace {

// Closes the per-request client when the route returns.
struct ClientCloser {
  std::shared_ptr<client::Client> c;
  ~ClientCloser() {
    if (c) c->Close();
  }
};

// The posted envelope as a streaming one. The body is whole in memory
// already, so the builder is filled before the sender reads it.
Result<envelope::EnvelopePtr> wrapEnvelope(const vesk::Envelope& env, const logger::Logger& log) {
  // Failures before the builder exists are returned as errors. Later ones are put into the builder
  // with CloseWithError and the envelope is returned as a success, so an ok result does not mean
  // that every event was accepted; the error travels with the envelope.
  envelope::BuilderPtr b;
  // Both handlers run EnsureEnvelopeID first, so for them the ID is set and kept; a nil one would
  // get a fresh envelope.
  if (NilID(env.id())) {
    auto opened = envelope::NewOpenedEnvelope();
    if (!opened.ok()) return opened.error();
    b = *opened;
  } else {
    auto id = api::UUIDFromBytes(env.id());
    if (!id.ok()) return id.error();
    b = std::make_shared<envelope::Builder>(*id);
  }
  // Closes the event's writer, if one is still open, before ending the builder. Callers pass null
  // when there is no writer yet or its own Close has just failed.
  auto fail = [&](const Error& err, const std::shared_ptr<envelope::ChunkWriter>& w) {
    if (w) (void)w->Close();
    if (auto cerr = b->CloseWithError(err)) {
      log.Error().Msg(fmt::format("could not close the builder with error: got {}", cerr.message()));
    }
  };
  for (const auto& ev : env.events()) {
    envelope::MessageChunkWriter mw;
    if (NilID(ev.id())) {
      auto made = envelope::NewMessageChunkWriter(ev.type());
      if (!made.ok()) {
        if (auto cerr = b->CloseWithError(made.error())) {
          log.Error().Err(cerr).Msg("could not close the builder with error");
        }
        return envelope::EnvelopePtr(b);
      }
      mw = *made;
    } else {
      auto id = api::UUIDFromBytes(ev.id());
      if (!id.ok()) {
        fail(id.error(), nullptr);
        return envelope::EnvelopePtr(b);
      }
      // The posted checksum is used only beside a posted event ID.
      mw = envelope::NewMessageChunkWriterWithID(ev.type(), api::Checksum(ev.checksum()), *id);
    }
    // The message joins the envelope before its items are written, and its writer is closed before
    // the next event begins.
    if (auto err = b->Add(mw.message)) {
      fail(err, mw.writer);
      return envelope::EnvelopePtr(b);
    }
    for (const auto& item : ev.items()) {
      if (auto err = mw.writer->Write(item)) {
        fail(err, mw.writer);
        return envelope::EnvelopePtr(b);
      }
    }
    if (auto err = mw.writer->Close()) {
      fail(err, nullptr);
      return envelope::EnvelopePtr(b);
    }
  }
  // Ends the envelope; without it a reader could not tell that no more events are coming.
  if (auto err = b->Close()) fail(err, nullptr);
  return envelope::EnvelopePtr(b);
}

// Sends each fragment as the actor, with the caller's processing context
// when there is one (an emission otherwise).
client::SendEnvelopeFunc FragmentSender(std::shared_ptr<client::Actor> actor, const vesk::OutputRequest& req) {
  // Context and output name are copied into the returned function, so it does not depend on the
  // lifetime of req.
  std::optional<vesk::ProcessingContext> pctx;
  if (req.has_context()) pctx = req.context();
  std::string output = req.output();
  return [actor, pctx, output](const Context& ctx, client::FragmentPtr fragment) -> client::SendResult {
    std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> r;
    // A consumer takes this path even without a context and then sends an empty one. An emitter or
    // worker without a context goes the other way and emits.
    if (pctx || actor->Kind == vesk::Actor_Kind_CONSUMER) {
      r = actor->SendEnvelope(ctx, pctx.value_or(vesk::ProcessingContext()), output, std::move(fragment));
    } else {
      r = actor->SendFragment(ctx, nullptr, output, std::move(fragment));
    }
    return client::SendResult{r.first, r.second};
  };
}

// The envelope ID of the request, a new one when it has none.
Error EnsureEnvelopeID(vesk::OutputRequest& req) {
  if (!NilID(req.envelope().id())) return {};
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  // Written into the request itself, because wrapEnvelope reads the ID from there afterwards.
  req.mutable_envelope()->set_id(id->ToBytes());
  return {};
}

}  // namespace

void Gateway::OutputHandler(ResponseWriter& w, Request& r) {
  auto bound = getActor(r);
  if (!bound.ok()) {
    // Every failure of getActor is answered with 404, be it a missing key, a refused login or an
    // unknown actor.
    Plain(w, 404, "Error: " + bound.error().message());
    return;
  }
  // Declared as soon as there is a client, so each return below closes it. Locals made later, such
  // as the envelope, are destroyed before the close.
  ClientCloser closer{bound->client};
  if (!ReadBody(w, r)) return;
  vesk::OutputRequest req;
  Error decode_err;
  if (r.Header("Content-Type") == kProtobuf) {
    if (!req.ParseFromString(r.Body)) decode_err = Error::New("proto: cannot parse invalid wire-format data");
    if (!decode_err) decode_err = CheckEnvelope(req);
  } else {
    decode_err = client::UnmarshalJSON(r.Body, &req);
    if (!decode_err) decode_err = CheckEnvelope(req);
    if (decode_err) decode_err = ExplainJSONBody(r.Body, decode_err);
  }
  if (decode_err) {
    Plain(w, 400, "Error decoding body: " + decode_err.message());
    return;
  }
  if (req.output().empty()) req.set_output("default");
  if (auto err = EnsureEnvelopeID(req)) {
    Plain(w, 500, "Error generating the envelope ID: " + err.message());
    return;
  }
  auto env = wrapEnvelope(req.envelope(), bound->actor->Log);
  // A failed wrap and a failed send end in the same variable and get the same 500. The 200 goes
  // out only after SendEnvelope returned without error.
  Error err = env.ok() ? client::SendEnvelope(r.Ctx, *env, api::EnvelopeMaxSize / 3, client::EnvelopeSenderDefaultDelay,
                                              client::DefaultMaxChunksByFragment, FragmentSender(bound->actor, req))
                       : env.error();
  if (err) {
    Plain(w, 500, "Internal Error '" + err.message() + "'");
    return;
  }
  w.SetHeader("Content-Type", kTextPlain);
  w.WriteHeader(200);
  if (auto werr = w.Write("OK")) log_.Error().Msg("error writing response: " + werr.message());
}

// Sends the posted envelope as a request and waits for the complete answer. The checks run in a
// fixed order: actor, body, item encodings, output field. A body that does not decode is therefore
// reported even if Accept-Item-Encoding is wrong too.
void Gateway::RequestHandler(ResponseWriter& w, Request& r) {
  auto bound = getActor(r);
  if (!bound.ok()) {
    Plain(w, 404, "Error: " + bound.error().message());
    return;
  }
  ClientCloser closer{bound->client};
  if (!ReadBody(w, r)) return;
  const std::string content_type = r.Header("Content-Type");
  // Decides both how the body is decoded and how the response is encoded.
  const bool proto = content_type == kProtobuf;
  vesk::OutputRequest req;
  if (proto) {
    Error err;
    if (!req.ParseFromString(r.Body)) err = Error::New("proto: cannot parse invalid wire-format data");
    if (!err) err = CheckEnvelope(req);
    if (err) {
      Plain(w, 400, "Error decoding body: " + err.message());
      return;
    }
  } else {
    Error err = client::UnmarshalJSON(r.Body, &req);
    if (!err) err = CheckEnvelope(req);
    if (err) err = ExplainJSONBody(r.Body, err);
    if (err) {
      // One line, as a streaming encoder writes it.
      w.SetHeader("Content-Type", kJSON);
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(400);
      (void)w.Write(ErrorObject("Error decoding body: " + err.message()) + "\n");
      return;
    }
  }
  // Filled only when the content type is exactly JSON. Otherwise Accept-Item-Encoding is not read,
  // and JSONMarshal gets an empty list.
  std::vector<api::ItemEncoding> encodings;
  if (content_type == kJSON) {
    auto parsed = client::ParseItemEncodingList(r.Header("Accept-Item-Encoding"));
    if (!parsed.ok()) {
      Plain(w, 400, "Invalid 'Accept-Item-Encoding': " + parsed.error().message());
      return;
    }
    encodings = std::move(parsed).value();
    if (encodings.empty()) encodings.push_back(api::ItemBinary);
  }
  if (!req.output().empty()) {
    Plain(w, 400, "'output' field should not be defined");
    return;
  }
  if (auto err = EnsureEnvelopeID(req)) {
    Plain(w, 500, "Error generating the envelope ID: " + err.message());
    return;
  }
  auto env = wrapEnvelope(req.envelope(), bound->actor->Log);
  if (!env.ok()) {
    Plain(w, 400, env.error().message());
    return;
  }
  auto response = bound->actor->Request(r.Ctx, *env);
  if (!response.ok()) {
    Plain(w, 400, response.error().message());
    return;
  }
  // The response may still be arriving; it is collected until complete or until r.Ctx ends, since
  // serializing needs it whole.
  auto whole = envelope::CompleteWithContext(r.Ctx, *response);
  if (!whole.ok()) {
    Plain(w, 500, whole.error().message());
    return;
  }
  std::string bytes;
  if (proto) {
    if (!(*whole)->SerializeToString(&bytes)) {
      Plain(w, 500, "Error marshaling the response: proto: cannot serialize the envelope");
      return;
    }
  } else {
    auto json = client::JSONMarshal(encodings, **whole);
    if (!json.ok()) {
      Plain(w, 500, "Error marshaling the response: " + json.error().message());
      return;
    }
    bytes = std::move(json).value();
  }
  // The reply is in the form the caller posted.
  if (!content_type.empty()) w.SetHeader("Content-Type", content_type);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (auto werr = w.Write(bytes)) log_.Error().Msg("error writing response: " + werr.message());
}

// Takes at most one job for the actor. The subscription's callback writes the reply while this
// thread waits until a job came, the request's context ended or Timings.ProcessRequestWait ran
// out. The job is detached, not finished: the caller ends it later through processingend, quoting
// the job's context.
void Gateway::ProcessRequestHandler(ResponseWriter& w, Request& r) {
  auto bound = getActor(r);
  if (!bound.ok()) {
    w.SetHeader("Content-Type", kJSON);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write("{\"error\": " + HTMLSafeJSONString(bound.error().message()) + "}");
    return;
  }
  // The bus hands an emitter no job: waiting for one would only time out.
  if (bound->actor->Kind == vesk::Actor::EMITTER) {
    // Closed by hand, as DelayedClose does not exist yet, and at once, as there is no reply about
    // a job to let out.
    bound->client->Close();
    returnError(w, 400,
                fmt::format("the actor \"{}\" is an emitter: it is handed no processing jobs, only workers and "
                            "consumers are",
                            bound->actor->Name));
    return;
  }
  // Covers every return below. The plain pointer to the gateway holds because the route bound in
  // NewGateway keeps a shared_ptr during the call.
  struct DelayedClose {
    Gateway* g;
    std::shared_ptr<client::Client> c;
    ~DelayedClose() { g->impl_->CloseLater(std::move(c), g->Timings.ProcessRequestCloseDelay); }
  } delayed{this, bound->client};

  // Accept may list several types, so the protobuf one is searched for; without it the reply is
  // JSON.
  const bool proto = r.Header("Accept").find(kProtobuf) != std::string::npos;
  std::vector<api::ItemEncoding> encodings;
  if (!proto) {
    auto parsed = client::ParseItemEncodingList(r.Header("Accept-Item-Encoding"));
    if (!parsed.ok()) {
      Plain(w, 400, "Invalid 'Accept-Item-Encoding': " + parsed.error().message());
      return;
    }
    encodings = std::move(parsed).value();
    if (encodings.empty()) encodings.push_back(api::ItemBinary);
  }

  // What the job handler shares with the route; the writer is taken away
  // once the route is done with it, in case a job still came.
  struct Shared {
    // Held by the callback for its whole run, writes included, and by the route when it clears w.
    // The writer is thus not used once the route has returned.
    std::mutex mu;
    std::condition_variable cv;
    ResponseWriter* w = nullptr;
    // Set before the reply is written and left set if writing fails, so a second job is refused
    // and no 204 follows a reply already begun.
    bool started = false;
    bool ended = false;  // the request's context
  };
  // Shared ownership, because a callback may still hold this state after the route's frame is
  // gone.
  auto shared = std::make_shared<Shared>();
  shared->w = &w;
  const std::string reply_type(proto ? kProtobuf : kJSON);

  auto sub = bound->actor->Subscribe([shared, proto, encodings, reply_type](
                                         std::shared_ptr<client::ActorProcessingContext> job) -> Error {
    std::lock_guard<std::mutex> lock(shared->mu);
    // A caller that left cannot take the job: it ends in error rather than
    // stay detached with nobody to end it.
    if (!shared->w || shared->started || shared->ended) return Error::New("the HTTP caller is gone");
    shared->started = true;
    shared->cv.notify_all();
    job->ActorLeaving();
    ResponseWriter& out = *shared->w;
    out.SetHeader("Content-Type", reply_type);
    std::string bytes;
    if (proto) {
      // A job that cannot be encoded gets a bare 500 for the caller and an error for the bus.
      if (!job->Request.SerializeToString(&bytes)) {
        out.WriteHeader(500);
        return Error::New("proto: cannot serialize the processing request");
      }
    } else {
      auto json = client::JSONMarshal(encodings, job->Request);
      if (!json.ok()) {
        out.WriteHeader(500);
        return json.error();
      }
      bytes = std::move(json).value();
    }
    // A known length sends the reply now, so a failure to deliver it
    // ends the job instead of leaving it detached for nobody.
    out.SetHeader("Content-Length", std::to_string(bytes.size()));
    out.WriteHeader(200);
    if (auto err = out.Write(bytes)) return err;
    // Must follow the successful write: from here on the job stays open until processingend is
    // called for it.
    job->Detach();
    return {};
  });
  if (!sub.ok()) {
    returnError(w, 500, sub.error().message());
    return;
  }

  uint64_t done_id = r.Ctx.OnDone([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    // The predicate covers a job that came before the wait began, and spurious wakeups. Waking
    // needs the mutex back, so a reply in progress is finished first.
    shared->cv.wait_for(lock, Timings.ProcessRequestWait, [&] { return shared->started || shared->ended; });
  }
  // This and Unsubscribe run without shared->mu. Both callbacks take that mutex, so if either call
  // waits for a running callback, holding it would deadlock.
  r.Ctx.RemoveOnDone(done_id);
  if (auto err = (*sub)->Unsubscribe()) log_.Error().Msg("Error unsubscribing the handler: " + err.message());
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->w = nullptr;
  // Tested again because a job may come between the end of the wait and Unsubscribe; its 200 is
  // then already written. With the context ended there is nobody to answer. Only when neither
  // happened is 204 right.
  if (!shared->started && !shared->ended) {
    w.WriteHeader(204);
  }
}

void Gateway::ProcessingEndHandler(ResponseWriter& w, Request& r) {
  auto bound = getActor(r);
  if (!bound.ok()) {
    Plain(w, 404, "Error: " + bound.error().message());
    return;
  }
  ClientCloser closer{bound->client};
  if (!ReadBody(w, r)) return;
  auto body = DecodeProcessingEndBody(r.Body);
  if (!body.ok()) {
    returnError(w, 400, "Could not decode input payload: " + body.error().message());
    return;
  }
  // The job is named by the context in the body, so it can be ended over another connection than
  // the one that took it.
  if (auto err = bound->client->RawProcessingEnd(bound->actor->ID, body->State.context(), body->State.status(),
                                                 {body->State.messages().begin(), body->State.messages().end()})) {
    returnError(w, 500, err.message());
    return;
  }
  w.WriteHeader(200);
}

}  // namespace vesk::http
