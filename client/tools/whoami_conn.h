#pragma once
// The connection the WhoAmI call goes through: an identity not known yet
// has no reply inbox of its own, so the reply comes on the request subject
// followed by ".reply".
#include <memory>
#include <string>

#include "client/api/busrpc/conn.h"

namespace vesk::tools {

class WhoAmIConn : public busrpc::RPCConn {
 public:
  explicit WhoAmIConn(std::shared_ptr<busrpc::NatsConn> conn) : Conn(std::move(conn)) {}

  std::shared_ptr<busrpc::NatsConn> Conn;

  // Subscribes "<subject>.reply" (at most 8 pending, one message), publishes
  // with it as the reply subject and waits at most `timeout`; the
  // subscription is gone on every path.
  utils::Result<busrpc::Msg> Request(const std::string& subject, std::string_view data,
                                     busrpc::Duration timeout) override;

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
};

}  // namespace vesk::tools
