#pragma once
// The reply inboxes of a connection's calls, under one subscription: each
// call takes "<base>.<n>" and its messages go to its own channel, so a call
// subscribes nothing and starts no thread of the C client.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/api/busrpc/conn.h"

namespace vesk::busrpc {

class ReplyMux : public std::enable_shared_from_this<ReplyMux> {
 public:
  // Subscribes "<prefix><token>.*" on `nc`; `prefix` ends with a dot.
  static utils::Result<std::shared_ptr<ReplyMux>> Open(RPCConn& nc, const std::string& prefix);
  ~ReplyMux();

  // One call's inbox; dropping it ends the routing to its channel.
  class Inbox {
   public:
    Inbox(std::shared_ptr<ReplyMux> mux, uint64_t id, std::string subject)
        : mux_(std::move(mux)), id_(id), subject_(std::move(subject)) {}
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    const std::string& Subject() const { return subject_; }

   private:
    std::shared_ptr<ReplyMux> mux_;
    uint64_t id_;
    std::string subject_;
  };

  // A new inbox whose messages go into `ch` (dropped when it is full); a
  // refusal of the shared subscription reaches `refused`.
  std::unique_ptr<Inbox> Take(std::shared_ptr<MsgChannel> ch, RefusedFunc refused);
  // False once the server refused the subscription: the connection then
  // opens a new one for later calls.
  bool Usable() const;

 private:
  struct Call {
    std::shared_ptr<MsgChannel> ch;
    RefusedFunc refused;
  };
  explicit ReplyMux(std::string base) : base_(std::move(base)) {}
  void Deliver(const Msg& m);
  void Refused(const utils::Error& err);
  void Drop(uint64_t id);

  const std::string base_;  // "<prefix><token>."
  mutable std::mutex mu_;
  uint64_t last_ = 0;
  std::map<uint64_t, Call> calls_;
  bool refused_ = false;
  std::unique_ptr<PendingRequest> watch_;
  std::unique_ptr<Subscription> sub_;
};

// The reply inbox of one call to `subject` on `nc`: through the
// connection's shared subscription where it has one, else a subscription
// of its own. A refusal of the request, of its inbox or of the shared
// subscription reaches `refused` until the inbox is dropped.
class CallInbox {
 public:
  static utils::Result<std::unique_ptr<CallInbox>> Open(RPCConn& nc, const std::string& subject,
                                                        std::shared_ptr<MsgChannel> ch, RefusedFunc refused);
  const std::string& Subject() const { return subject_; }

 private:
  CallInbox() = default;
  std::string subject_;
  std::unique_ptr<ReplyMux::Inbox> shared_;
  std::unique_ptr<Subscription> own_;
  std::unique_ptr<PendingRequest> watch_;  // dropped first
};

}  // namespace vesk::busrpc
