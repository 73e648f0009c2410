#pragma once
// The caller's half of a streamed reply: the call is opened on a reply
// inbox of its own, records are read one at a time, and a reader thread
// keeps the call alive with heartbeats and gives it up after a silence of
// one time-out or when the caller's context ends.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  StreamReader(utils::Context ctx, std::shared_ptr<RPCConn> nc, std::string encoding, std::string inbox,
               Duration timeout);
  void Run();
  void Report(utils::Error err);
  void Quit();

  utils::Context ctx_;
  std::shared_ptr<RPCConn> nc_;
  std::string encoding_;
  std::string inbox_;
  Duration timeout_;
  bool ended_ = false;
  std::shared_ptr<MsgChannel> messages_;
  std::unique_ptr<Subscription> sub_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Msg> handover_;
  std::optional<utils::Error> failure_;
  std::atomic<bool> quit_{false};
  uint32_t count_ = 0;
  std::shared_ptr<RefusalSlot> refused_ = std::make_shared<RefusalSlot>();
  std::thread thread_;
  // Dropped first: its function uses the members above.
  std::unique_ptr<PendingRequest> watch_;
};

// Opens a streamed call: subscribes the inbox, starts the reader, sends the
// request with the inbox as reply subject.
utils::Result<std::unique_ptr<StreamReader>> CallStreamed(const utils::Context& ctx, std::shared_ptr<RPCConn> nc,
                                                         std::string subject,
                                                         const google::protobuf::Message& request,
                                                         Duration timeout, std::string_view encoding);

// Reads a stream to its end, calling `on_record` with the same record for
// each reply; the normal end gives no failure.
utils::Error ReadStream(StreamReader& reader, google::protobuf::Message* record,
                        const std::function<void(const google::protobuf::Message&)>& on_record);

}  // namespace vesk::busrpc
