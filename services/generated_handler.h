#pragma once
// A handler generated from the bus schema seen as the RPCHandler that the
// service framework subscribes.
#include <memory>
#include <string>

#include "client/api/servicekit/servicekit.h"
#include "services/service.h"

namespace vesk::services {

class GeneratedHandler final : public RPCHandler {
 public:
  explicit GeneratedHandler(std::shared_ptr<servicekit::HandlerBase> h) : h_(std::move(h)) {}
  void Handler(busrpc::Msg msg) override { h_->Handler(msg); }
  std::string Subject() const override { return h_->Subject(); }

 private:
  std::shared_ptr<servicekit::HandlerBase> h_;
};

}  // namespace vesk::services
