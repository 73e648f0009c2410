#pragma once
// The control Client: one stub per control service on one connection, with
// a shared encoding and time-out. The stub fields are open: a holder may
// replace or empty them.
#include <memory>
#include <optional>
#include <string>

#include "client/api/control/control.services.h"

namespace vesk::control {

inline constexpr std::string_view kPkgSubject = "vesk.default.control";

class Client {
 public:
  // Every stub in protobuf with a 5 s time-out. Sends nothing.
  explicit Client(std::shared_ptr<busrpc::RPCConn> nc);

  // Set the default, then every stub field that holds a stub. The name is
  // not checked here: a stub's calls refuse an invalid one.
  void SetEncoding(const std::string& encoding);
  void SetTimeout(busrpc::Duration timeout);

  const std::shared_ptr<busrpc::RPCConn>& nc() const { return nc_; }
  const std::string& DefaultEncoding() const { return defaultEncoding_; }
  busrpc::Duration DefaultTimeout() const { return defaultTimeout_; }

 private:
  std::shared_ptr<busrpc::RPCConn> nc_;
  std::string defaultEncoding_ = "protobuf";
  busrpc::Duration defaultTimeout_ = servicekit::kDefaultTimeout;
  std::string pkgSubject_ = std::string(kPkgSubject);

 public:
  std::optional<AccountClient> Account;
  std::optional<ActorClient> Actor;
  std::optional<EnvelopeClient> Envelope;
  std::optional<PipelineClient> Pipeline;
  std::optional<LogsClient> Logs;
  std::optional<PMProcessClient> PMProcess;
  std::optional<ProcessClient> Process;
  std::optional<DebugClient> Debug;
};

inline Client NewClient(std::shared_ptr<busrpc::RPCConn> nc) { return Client(std::move(nc)); }

}  // namespace vesk::control
