#pragma once
// Connections whose request-reply calls use reply inboxes under a prefix of
// the builder's choice, so that an account's replies arrive on subjects
// its subject permissions let it subscribe ("_INBOX.<account>.in.<token>").
#include <memory>
#include <string>

#include "client/api/busrpc/conn.h"

namespace vesk::tools {

// Wraps a shared connection (not owned: closing it is its owner's business)
// and replaces only Request; every other operation goes to the connection
// unchanged. Streamed calls get the prefix through the reply-inbox factory
// installed with this package.
class CustomInboxPrefixConn : public busrpc::RPCConn {
 public:
  CustomInboxPrefixConn(std::shared_ptr<busrpc::NatsConn> conn, std::string inbox_prefix)
      : Conn(std::move(conn)), InboxPrefix(std::move(inbox_prefix)) {}

  std::shared_ptr<busrpc::NatsConn> Conn;
  std::string InboxPrefix;  // ends with a dot

  // InboxPrefix followed by a new token.
  std::string NewInbox() const;

  utils::Result<std::unique_ptr<busrpc::Subscription>> ChanSubscribe(
      const std::string& subject, std::shared_ptr<busrpc::MsgChannel> ch) override {
    return Conn->ChanSubscribe(subject, std::move(ch));
  }
  utils::Error Publish(const std::string& subject, std::string_view data) override {
    return Conn->Publish(subject, data);
  }
  utils::Error PublishRequest(const std::string& subject, const std::string& reply, std::string_view data) override {
    return Conn->PublishRequest(subject, reply, data);
  }
  utils::Result<busrpc::Msg> Request(const std::string& subject, std::string_view data,
                                     busrpc::Duration timeout) override;
  utils::Result<std::unique_ptr<busrpc::Subscription>> Subscribe(const std::string& subject,
                                                                 busrpc::MsgHandler cb) override {
    return Conn->Subscribe(subject, std::move(cb));
  }
  utils::Result<std::unique_ptr<busrpc::Subscription>> SubscribeSync(const std::string& subject) override {
    return Conn->SubscribeSync(subject);
  }
  std::unique_ptr<busrpc::PendingRequest> WatchRefusal(const std::string& subject, const std::string& reply,
                                                       busrpc::RefusedFunc refused) override {
    return Conn->WatchRefusal(subject, reply, std::move(refused));
  }
  utils::Error Flush(busrpc::Duration timeout = std::chrono::seconds(10)) { return Conn->Flush(timeout); }
  void Close() { Conn->Close(); }
  bool IsClosed() const { return Conn->IsClosed(); }
};

// Request-reply over the given inbox: subscribes it (at most 8 pending
// messages, ending itself after one), publishes with it as reply subject
// and waits at most `timeout` for the first message. The subscription is
// gone on every path. A no-responders status is the no-responders error.
utils::Result<busrpc::Msg> RequestWithInbox(busrpc::RPCConn& nc, const std::string& subject,
                                            const std::string& inbox, std::string_view data,
                                            busrpc::Duration timeout);

// The reply-inbox factory this package installs for streamed calls: the
// wrapper's prefix for a CustomInboxPrefixConn, "_INBOX." otherwise. It is
// installed when this file's object is linked; calling this again is
// harmless.
void InstallReplyInboxFactory();
std::string ReplyInbox(busrpc::RPCConn& nc);

// n letters drawn uniformly from a-z and A-Z with a cryptographically
// secure source (session tokens).
std::string randStringBytesMaskImprSrcUnsafe(int n);

}  // namespace vesk::tools
