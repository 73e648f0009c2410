#pragma once
// A generated service handler seen as the RPCHandler that a service
// subscribes with HandlerQueueSubscribe.
#include <memory>

#include "client/api/servicekit/servicekit.h"
#include "services/service.h"

namespace vesk::services {

class GeneratedHandler : public RPCHandler {
 public:
  explicit GeneratedHandler(std::shared_ptr<servicekit::HandlerBase> h) : h_(std::move(h)) {}
  void Handler(busrpc::Msg msg) override { h_->Handler(msg); }
  std::string Subject() const override { return h_->Subject(); }

 private:
  std::shared_ptr<servicekit::HandlerBase> h_;
};

inline std::shared_ptr<RPCHandler> AsRPCHandler(std::shared_ptr<servicekit::HandlerBase> h) {
  return std::make_shared<GeneratedHandler>(std::move(h));
}

}  // namespace vesk::services
