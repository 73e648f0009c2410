#include "http/gateway.h"

namespace vesk::http {

const vesk::utils::Error ErrNoAPIKey = vesk::utils::Error::New("no API key found in the request");

struct Gateway::Impl {};

Gateway::~Gateway() = default;

std::shared_ptr<Gateway> NewGateway(client::COptions options, logger::Logger log,
                                    std::shared_ptr<logger::Writer> log_output) {
  std::shared_ptr<Gateway> g(new Gateway());
  g->veskOptions_ = std::move(options);
  g->log_ = std::move(log);
  g->logOutput_ = std::move(log_output);
  g->impl_ = std::make_shared<Gateway::Impl>();
  return g;
}

vesk::utils::Error Gateway::Startup() { return {}; }
vesk::utils::Context Gateway::ClientDone() const { return vesk::utils::Context::Background(); }
void Gateway::Shutdown() {}

}  // namespace vesk::http
