#pragma once
// The actor service "http.webhook": an actor whose work is done by an
// outside HTTP endpoint. Each job is posted, in one of five payload forms,
// to the URL of the actor's configuration entries, and the endpoint's
// answer becomes the job's outcome: ended (SUCCESS, ERROR with log
// messages), left open (PENDING), or refused with SERVERTOOBUSY so that the
// bus offers it again later. Message payloads meeting a busy endpoint after
// their first message are retried in place with a growing delay.
//
// The factory is registered in the client library's actor-service registry
// when the program starts (any program linking the gateway's webhook
// clients).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/item_encoding.h"
#include "client/api/vesk.pb.h"
#include "client/envelope/envelope.h"
#include "client/services.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::http {

class CurlPool;

// The service type name in the actor-service registry.
extern const char kWebHookServiceType[];  // "http.webhook"

extern const utils::Error ErrStopIteration;              // "stop iteration"
extern const utils::Error ErrNoSuchInput;                // "no such input"
extern const utils::Error ErrInvalidWebHookPayloadType;  // "invalid webhook payload type"

// What is posted for one job.
enum class WebHookPayloadType {
  FullRequest,        // "full-request": the whole request, inputs completed
  Envelope,           // "envelope": each input envelope
  MessageContent,     // "message-content": each message's bytes
  MessageInRequest,   // "message-in-request": a request holding one message
  MessageInEnvelope,  // "message-in-envelope": an envelope holding one message
};

// "" gives full-request; one of the five names (exactly) gives itself;
// anything else "invalid webhook payload type: <text>".
utils::Result<WebHookPayloadType> WebHookPayloadTypeFromString(std::string_view text);
std::string_view WebHookPayloadTypeName(WebHookPayloadType t);

struct Header {
  std::string Key;
  std::string Value;
};

// The next wait between in-place retries: delay * (100 + backoff) / 100 in
// integer nanoseconds, capped at max_delay.
std::chrono::nanoseconds NextRetryDelay(std::chrono::nanoseconds delay, int64_t backoff_percent,
                                        std::chrono::nanoseconds max_delay);

// The URL as a log line may show it: user information and query become
// "***".
std::string RedactURL(std::string_view url);

// The result of one post or of one job: the status and its log messages.
struct Outcome {
  vesk::ActorProcessingState_Status status = vesk::ActorProcessingState::SUCCESS;
  std::vector<vesk::LogMessage> messages;
};

class WebHookHandler final : public client::ActorService, public client::ActorProcessService {
 public:
  using RequestMarshaler = std::function<utils::Result<std::string>(const vesk::ActorProcessRequest&)>;
  // Encodes a complete envelope.
  using EnvelopeMarshaler = std::function<utils::Result<std::string>(const vesk::Envelope&)>;

  WebHookHandler();

  std::string url;
  std::vector<Header> headers;
  std::string contentType;
  std::vector<api::ItemEncoding> jsonItemEncodings;
  RequestMarshaler requestMarshaler;
  EnvelopeMarshaler envelopeMarshaler;
  WebHookPayloadType payloadType = WebHookPayloadType::FullRequest;
  std::vector<int> successHTTPCodes;
  std::vector<int> temporaryFailureHTTPCodes;
  std::chrono::nanoseconds retryInitialDelay{std::chrono::seconds(1)};
  std::chrono::nanoseconds retryMaxDelay{std::chrono::minutes(5)};
  // The give-up limit of the in-place retries of one message.
  std::chrono::nanoseconds retryTimeout{std::chrono::hours(1)};
  int64_t retryBackoff = 50;

  std::string TypeName() const override { return "*http.WebHookHandler"; }
  utils::Error Process(std::shared_ptr<client::ActorProcessingContext> ctx) override;

  // One post of a processing request, an envelope, or one message's
  // content; a transport failure or a temporary-failure status gives the
  // bus error SERVERTOOBUSY.
  utils::Result<Outcome> PostRequest(client::ActorProcessingContext& ctx, const vesk::ActorProcessRequest& req,
                                     const std::string& msgtype) const;
  utils::Result<Outcome> PostEnvelope(client::ActorProcessingContext& ctx, const envelope::EnvelopePtr& env,
                                      const std::string& msgtype) const;
  utils::Result<Outcome> PostContent(client::ActorProcessingContext& ctx, const envelope::MessagePtr& msg) const;

 private:
  struct Body;
  // The URL with every "{msgtype}" replaced.
  std::string urlFor(const std::string& msgtype) const;
  utils::Result<Outcome> post(client::ActorProcessingContext& ctx, const std::string& msgtype, Body& body,
                              bool expect_state) const;
  // The message loop over one input; ErrStopIteration once an outcome
  // other than SUCCESS stands.
  utils::Error messageLoop(client::ActorProcessingContext& ctx, const std::string& input,
                           const envelope::EnvelopePtr& env, Outcome& outcome) const;

  // Connections kept between the posts of this actor.
  std::shared_ptr<CurlPool> pool_;
};

// Reads the actor's configuration entries ("http.webhook.*"); the first
// invalid key fails the construction with its text.
utils::Result<std::shared_ptr<client::ActorService>> NewWebHookHandler(std::shared_ptr<client::Actor> actor,
                                                                      const client::Settings& settings);

}  // namespace vesk::http
