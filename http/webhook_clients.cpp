#include "http/webhook_clients.h"

#include <map>
#include <string>

#include "client/client.h"
#include "client/fromfile.h"
#include "http/webhook.h"

namespace vesk::http {

namespace {

using utils::Error;

bool HasWebHook(const vesk::Actor& actor) {
  for (const auto& e : actor.config()) {
    if (e.key() == "http.webhook.url") return !e.value().empty();
  }
  return false;
}

}  // namespace

WebHookClients::WebHookClients() {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  anyClientDone_ = ctx;
  closeAnyClientDone_ = cancel;
}

WebHookClients::~WebHookClients() = default;

Error WebHookClients::Startup(const client::COptions& gateway_options, const logger::Logger& log,
                              std::shared_ptr<logger::Writer> log_output) {
  client::COptions main_options = gateway_options;
  main_options.ConnOptions.token = "gateway";
  auto main = client::NewClient(log_output, main_options, client::NewPrefixedLogger("gateway ", log));
  if (!main.ok()) return main.error();
  std::shared_ptr<client::Client> lister = *main;
  if (Error err = lister->Connect()) return err;
  auto actors = lister->ActorList({});
  // It serves only to list the actors.
  lister->Close();
  if (!actors.ok()) return actors.error();

  // The webhook actors by account, in list order within each account.
  std::vector<std::string> accounts;
  std::map<std::string, std::vector<vesk::Actor>> by_account;
  for (const auto& a : *actors) {
    if (!HasWebHook(a)) continue;
    auto [it, added] = by_account.try_emplace(a.accountid());
    if (added) accounts.push_back(a.accountid());
    it->second.push_back(a);
  }

  for (const auto& account : accounts) {
    auto id = api::UUIDFromBytes(account);
    if (!id.ok()) {
      Shutdown();
      return id.error();
    }
    client::COptions o = gateway_options;
    o.ConnOptions.token = "webhook:" + id->String();
    o.ActorList.clear();
    for (const auto& a : by_account[account]) {
      client::ActorOptions ao;
      ao.Actor = a;
      ao.Service.Type = kWebHookServiceType;
      o.ActorList.push_back(std::move(ao));
    }
    auto c = client::NewClient(log_output, std::move(o), client::NewPrefixedLogger(id->String() + " ", log));
    Error err = c.ok() ? (*c)->Startup(true) : c.error();
    if (err) {
      Shutdown();
      return err;
    }
    std::lock_guard lk(mu_);
    clients_.push_back(*c);
  }

  if (gateway_options.NoReconnect) {
    std::lock_guard lk(mu_);
    // One watcher per client; none of them ever waits on another.
    for (const auto& c : clients_) c->Done().OnDone([close = closeAnyClientDone_] { close(); });
  }
  return {};
}

utils::Context WebHookClients::ClientDone() const {
  std::lock_guard lk(mu_);
  return anyClientDone_;
}

void WebHookClients::Shutdown() {
  std::vector<std::shared_ptr<client::Client>> clients;
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
  for (const auto& c : clients) c->Shutdown();
}

std::vector<std::shared_ptr<client::Client>> WebHookClients::Clients() const {
  std::lock_guard lk(mu_);
  return clients_;
}

}  // namespace vesk::http
