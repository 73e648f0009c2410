#pragma once
// Test helpers for generated services: a handler over a service's
// description that records what its dispatch gives each method (index,
// method parameters, encoding, service parameters) instead of calling a
// server, and the table row that the surface tests of the schemas share.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api/servicekit/servicekit.h"

namespace vesk::servicekit::testing {

struct Dispatched {
  size_t index;
  std::vector<std::string> params;
  std::string encoding;
  std::map<std::string, std::string> service_params;
  bool no_reply;
};

class ProbeHandler : public HandlerBase {
 public:
  ProbeHandler(const ServiceInfo& info, std::shared_ptr<busrpc::RPCConn> nc)
      : HandlerBase(info, utils::Context::Background(), std::move(nc)) {}

  std::optional<Dispatched> Take() {
    std::lock_guard lk(mu_);
    auto d = std::move(last_);
    last_.reset();
    return d;
  }

 protected:
  utils::Error Prepare(size_t index, std::string_view, busrpc::RPCRequest& req,
                       std::vector<std::string> params) override {
    {
      std::lock_guard lk(mu_);
      last_ = Dispatched{index, params, req.encoding, req.service_parameters, req.no_reply};
    }
    MethodKind kind = Info().methods[index].kind;
    req.server_call = [kind](const utils::Context&) {
      if (kind == MethodKind::kNoReply) return NoReplyOf();
      if (kind == MethodKind::kStreamed) return StreamEndOf(utils::Error());
      return VoidReplyOf(utils::Error());
    };
    return utils::Error();
  }

 private:
  std::mutex mu_;
  std::optional<Dispatched> last_;
};

// One method of a schema as a table row: its expected subject in protobuf,
// with "P1", "P2" for the method parameters, and a call of it through the
// schema's Client that gives the subject of a publication, or the failure
// text of a call ("" for none).
template <class Client>
struct SurfaceRow {
  std::string service;
  std::string method;
  MethodKind kind;
  std::vector<std::string> params;
  std::string subject;
  std::function<std::string(Client&)> call;
};

}  // namespace vesk::servicekit::testing
