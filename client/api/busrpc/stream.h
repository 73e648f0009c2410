#pragma once
// The caller's half of a streamed reply: the call is opened on a reply
// inbox of its own, records are read one at a time on the caller's thread,
// and the process's ticker keeps the call alive with heartbeats meanwhile;
// the call is given up after a silence of one time-out or when the
// caller's context ends.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/api/busrpc/rpc.h"
#include "utils/context.h"

namespace vesk::busrpc {

// The reply inbox of a new streamed call on `nc`. Replaceable, so that an
// account connection can put its own prefix in front (installed once at
// program start, before any call).
using ReplyInboxFactoryFunc = std::function<std::string(RPCConn& nc)>;
void SetReplyInboxFactory(ReplyInboxFactoryFunc factory);  // empty: the default
std::string ReplyInboxFactory(RPCConn& nc);
// The default: "_INBOX." followed by a new token.
std::string DefaultReplyInbox(RPCConn& nc);

class StreamReader {
 public:
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Decodes the next record into `record`. The end of the stream is the
  // failure ErrEndOfStream; after the end every call gives
  // "nats: invalid subscription".
  utils::Error NextReply(google::protobuf::Message* record);
  const std::string& Inbox() const { return inbox_; }

 private:
  friend utils::Result<std::unique_ptr<StreamReader>> CallStreamed(const utils::Context&, std::shared_ptr<RPCConn>,
                                                                  std::string, const google::protobuf::Message&,
                                                                  Duration, std::string_view);
  using Clock = std::chrono::steady_clock;
  StreamReader(utils::Context ctx, std::shared_ptr<RPCConn> nc, std::string encoding, std::string inbox,
               Duration timeout);
  // The ticker's part: beats, and the end on a cancel, a refusal or a
  // silence while the caller is busy. False once the stream ended.
  bool Tick();
  // Under mu_: the heartbeat, the last one when `last`.
  utils::Error SendBeat(bool last);
  // Under mu_: the stream ends with `err` (the first end stands); its
  // subscription is taken off, which wakes a caller waiting on it.
  void End(utils::Error err);
  // Under mu_: the end the context's cancel makes, after the last beat.
  void EndCanceled();

  utils::Context ctx_;
  std::shared_ptr<RPCConn> nc_;
  std::string encoding_;
  std::string inbox_;
  std::string beat_subject_;
  Duration timeout_;
  bool taken_end_ = false;  // the caller saw the end
  uint32_t count_ = 0;
  std::shared_ptr<RefusalSlot> refused_ = std::make_shared<RefusalSlot>();

  std::mutex mu_;
  std::unique_ptr<Subscription> sub_;
  std::optional<utils::Error> failure_;  // set once ended
  Clock::time_point silence_end_;
  Clock::time_point next_beat_;

  uint64_t tick_ = 0;
  uint64_t on_done_ = 0;
  bool on_done_set_ = false;
  // Dropped first: its function kicks the ticker.
  std::unique_ptr<PendingRequest> watch_;
};

// Opens a streamed call: subscribes the inbox, starts the heartbeats, sends
// the request with the inbox as reply subject.
utils::Result<std::unique_ptr<StreamReader>> CallStreamed(const utils::Context& ctx, std::shared_ptr<RPCConn> nc,
                                                         std::string subject,
                                                         const google::protobuf::Message& request,
                                                         Duration timeout, std::string_view encoding);

// Reads a stream to its end, calling `on_record` with the same record for
// each reply; the normal end gives no failure.
utils::Error ReadStream(StreamReader& reader, google::protobuf::Message* record,
                        const std::function<void(const google::protobuf::Message&)>& on_record);

}  // namespace vesk::busrpc
