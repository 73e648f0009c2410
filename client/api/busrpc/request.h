#pragma once
// The serving side of one request: the record a handler fills for each
// received message, its execution, its answer, and the server's half of a
// streamed reply (start, records, heartbeat keeper, end of stream).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/api/busrpc/rpc.h"
#include "utils/context.h"

namespace vesk::busrpc {

class RPCRequest;

using ServerCall = std::function<CallResult(const utils::Context&)>;
// Called when a request is done: whether the server method succeeded and
// whether the answer went out.
using AfterReplyHook = std::function<void(const RPCRequest&, bool succeeded, bool answered)>;

// The server's heartbeats of one stream: publishes the lone byte 0x00 on
// the reply subject every second and watches the caller's heartbeats on
// "<reply>.heartbeat"; gives up (once) after five silent seconds, on the
// caller's last beat, or when it cannot publish. The timing is the
// process's ticker's, so a stream starts no thread of its own.
class StreamKeeper {
 public:
  using GiveUp = std::function<void(const std::string& reason)>;
  StreamKeeper(std::shared_ptr<RPCConn> nc, std::string reply, std::string encoding, GiveUp give_up);
  ~StreamKeeper();
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;
  // Ends the keeper without giving up; once it returned no heartbeat goes
  // out any more. Idempotent.
  void Stop();

  struct Beats;

 private:
  // The ticker's part; false once the keeper ended.
  bool Tick();
  void Unsubscribe();
  std::shared_ptr<RPCConn> nc_;
  std::string reply_;
  GiveUp give_up_;
  std::shared_ptr<Beats> beats_;
  int silent_ = 0;  // the ticker's only
  uint64_t tick_ = 0;
  std::mutex sub_mu_;
  std::unique_ptr<Subscription> sub_;
};

class RPCRequest : public std::enable_shared_from_this<RPCRequest> {
 public:
  using Clock = std::chrono::steady_clock;

  utils::Context context;              // the pool's or the handler's
  std::shared_ptr<RPCConn> connection; // where answers go
  bool streamed = false;
  std::unique_ptr<StreamKeeper> stream_keeper;
  utils::Context stream_context;
  utils::Context::CancelFunc stream_cancel;
  uint32_t stream_count = 0;
  std::mutex stream_lock;
  std::string subject;
  std::string method_token;
  std::vector<std::string> tail;
  Clock::time_point created_at = Clock::now();
  Clock::time_point started_at;
  std::string encoding;
  bool no_reply = false;
  std::string reply_subject;
  std::map<std::string, std::string> package_parameters;
  std::map<std::string, std::string> service_parameters;
  AfterReplyHook after_reply;
  ServerCall server_call;

  RPCRequest() = default;
  ~RPCRequest();
  RPCRequest(const RPCRequest&) = delete;
  RPCRequest& operator=(const RPCRequest&) = delete;

  // Runs the request to its end: the server call (failures captured), the
  // answer unless it has none, the after-reply hook. The request must be
  // owned by a shared_ptr.
  void Execute();
  // Publishes the answer; for a streamed request it ends the stream and
  // cancels the stream context.
  utils::Error Answer(const google::protobuf::Message* reply, const utils::Error& err);
  // Starts the stream of a streamed request, at most once.
  void StartStream();
  // Publishes one record of the stream; a failure ends the stream's context.
  void SendStreamItem(const google::protobuf::Message& record);

  std::string ServiceParameter(const std::string& name) const;
  std::string PackageParameter(const std::string& name) const;

  // Why the stream was given up, empty while it runs.
  std::string StreamFailure() const;

 private:
  void FailStream(const std::string& reason);
  void ReleaseStreamContext();
  bool stream_answered_ = false;  // guarded by stream_lock
  mutable std::mutex failure_mu_;
  std::string stream_failure_;
};

// The request that a server method's context carries, or none.
std::shared_ptr<const RPCRequest> RequestFromContext(const utils::Context& ctx);
// The parameter of the request in ctx; empty without one.
std::string ServiceParameter(const utils::Context& ctx, const std::string& name);
std::string PackageParameter(const utils::Context& ctx, const std::string& name);

}  // namespace vesk::busrpc
