#pragma once
// The remote-procedure convention: error replies, the two encodings, method
// subjects and the unary call.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/busrpc.pb.h"
#include "client/api/busrpc/conn.h"
#include "utils/context.h"
#include "utils/error.h"

namespace google::protobuf {
class Message;
}

namespace vesk::busrpc {

inline constexpr std::string_view kProtobuf = "protobuf";
inline constexpr std::string_view kJSON = "json";

// ---- Error replies

// A failure that is an `Error` record of the layer: its text is
// "<TYPE> error: <message>".
struct RPCError : utils::ErrorNode {
  ::busrpc::Error record;
};

// The text form of an `Error` record; a type without a name gives
// " error: <message>".
std::string ErrorText(const ::busrpc::Error& e);
utils::Error NewRPCError(const ::busrpc::Error& e);
utils::Error NewRPCError(::busrpc::Error::Type type, std::string message, uint32_t msg_count = 0);
// The `Error` record carried by `err`, or nullptr when it is another failure.
const ::busrpc::Error* AsRPCError(const utils::Error& err);

// Stream ends (the first is the normal end, which stubs turn into success).
extern const utils::Error ErrEndOfStream;       // "End of stream"
extern const utils::Error ErrStreamCount;       // "Stream reply received an incorrect number of messages"
extern const utils::Error ErrCallCanceled;      // "Call canceled"

// ---- Encodings

utils::Error InvalidEncoding(std::string_view encoding);  // "Invalid encoding: <name>"
bool ValidEncoding(std::string_view encoding);

utils::Result<std::string> EncodeMessage(std::string_view encoding, const google::protobuf::Message& msg);
utils::Error DecodeMessage(std::string_view encoding, std::string_view payload, google::protobuf::Message* msg);
utils::Result<std::string> EncodeErrorReply(std::string_view encoding, const ::busrpc::Error& e);
// Fills `reply`; a recognised error reply gives its RPCError as the failure.
utils::Error DecodeReply(std::string_view encoding, std::string_view payload, google::protobuf::Message* reply);

// ---- Subjects

struct MethodSubject {
  std::vector<std::string> package_params;
  std::vector<std::string> service_params;
  std::string method;
  std::vector<std::string> tail;
};

utils::Result<MethodSubject> ParseMethodSubject(std::string_view package_subject, size_t package_param_count,
                                                std::string_view service_subject, size_t service_param_count,
                                                std::string_view subject);

struct MethodTail {
  std::vector<std::string> params;
  std::string encoding;
};

utils::Result<MethodTail> ParseMethodTail(size_t method_param_count, const std::vector<std::string>& tail);

// A subject parameter taken from a caller must be exactly one token: not
// empty, and no ".", "*", ">", white space or control characters, so that
// it cannot reach another service or become a wildcard.
bool ValidSubjectToken(std::string_view token);
// "invalid subject parameter: <quoted>" when the token is not valid.
utils::Error CheckSubjectToken(std::string_view token);

// A subject a call may publish on: tokens that are all valid as above, so
// that no call reaches a wildcard; "invalid subject: <quoted>" otherwise.
// (A dot inside a parameter cannot be seen here: check parameters with
// CheckSubjectToken when they are put in.)
utils::Error CheckSubject(std::string_view subject);

// Joins subject tokens with ".".
std::string JoinSubject(const std::vector<std::string_view>& tokens);

// ---- Calls

// The unary call; with a `NoReply` reply record it only publishes.
utils::Error CallMethod(const google::protobuf::Message& request, google::protobuf::Message* reply, RPCConn& nc,
                        std::string subject, Duration timeout, std::string_view encoding);

// The unary call under a context: nothing is sent when the context is
// already done, the wait ends at the context's deadline at the latest, and
// a context cancelled during the wait gives "Call canceled" at once (one
// whose deadline passed gives "nats: timeout"). The
// reply inbox comes from the reply-inbox factory, as for streamed calls.
utils::Error CallMethod(const utils::Context& ctx, const google::protobuf::Message& request,
                        google::protobuf::Message* reply, RPCConn& nc, std::string subject, Duration timeout,
                        std::string_view encoding);

// A failure when `reply` falls under a subject that `nc` serves requests
// on: an answer there would be taken as a request sent by the server.
utils::Error CheckReplySubject(const RPCConn& nc, std::string_view reply);

// Publishes `e` when given, else `reply` (none publishes an empty record);
// nothing on a subject CheckReplySubject refuses.
utils::Error PublishReply(const google::protobuf::Message* reply, const ::busrpc::Error* e, RPCConn& nc,
                          const std::string& subject, std::string_view encoding);

// What a server call gives: a reply record or none, and a failure or none.
struct CallResult {
  std::unique_ptr<google::protobuf::Message> reply;
  utils::Error err;
};

// Runs f. A returned `Error` record passes unchanged, any other returned
// failure becomes a CLIENT error with its text; a raised failure is logged
// with a trace and becomes a SERVER error. The err of the result is always
// an RPCError or none.
CallResult RunCapturingFailures(const std::function<CallResult()>& f);

}  // namespace vesk::busrpc
