/*
 * Builds the control client's stubs over one shared connection and spreads later encoding and
 * time-out changes to them. The constructor gives each stub the package subject and its own
 * service token. A setter records the new default and then overwrites the value in every stub
 * still held, including one a holder had set on a single stub.
 */
#include "client/api/control/services/client.h"

namespace vesk::control {

namespace {

template <class C>
C Make(const std::shared_ptr<busrpc::RPCConn>& nc, std::string_view pkg, std::string subject) {
  C c;
  c.nc = nc;
  c.PkgSubject = std::string(pkg);
  c.Subject = std::move(subject);
  c.Encoding = "protobuf";
  c.Timeout = servicekit::kDefaultTimeout;
  return c;
}

template <class F>
void EachStub(Client& c, F f) {
  auto one = [&](auto& stub) {
    // An emptied field is passed over and stays empty; dereferencing it would be undefined
    // behaviour.
    if (stub) f(*stub);
  };
  one(c.Account);
  one(c.Actor);
  one(c.Envelope);
  one(c.Pipeline);
  one(c.Logs);
  one(c.PMProcess);
  one(c.Process);
  one(c.Debug);
}

}  // namespace

Client::Client(std::shared_ptr<busrpc::RPCConn> nc) : nc_(std::move(nc)) {
  // Uses nc_ because the parameter nc has already been moved from.
  Account = Make<AccountClient>(nc_, pkgSubject_, "account");
  Actor = Make<ActorClient>(nc_, pkgSubject_, "actor");
  Envelope = Make<EnvelopeClient>(nc_, pkgSubject_, "envelope");
  Pipeline = Make<PipelineClient>(nc_, pkgSubject_, "pipeline");
  Logs = Make<LogsClient>(nc_, pkgSubject_, "logs");
  PMProcess = Make<PMProcessClient>(nc_, pkgSubject_, "pm");
  Process = Make<ProcessClient>(nc_, pkgSubject_, "process");
  Debug = Make<DebugClient>(nc_, pkgSubject_, "debug");
}

void Client::SetEncoding(const std::string& encoding) {
  defaultEncoding_ = encoding;
  EachStub(*this, [&](auto& s) { s.Encoding = encoding; });
}

void Client::SetTimeout(busrpc::Duration timeout) {
  defaultTimeout_ = timeout;
  EachStub(*this, [&](auto& s) { s.Timeout = timeout; });
}

}  // namespace vesk::control
