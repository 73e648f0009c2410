// serve: the gateway's routes, the UI files and the web-socket bridge on
// one HTTP server, until a signal (or a webhook client's end under
// NoReconnect) shuts it down within a second.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "client/options.h"
#include "client/tls_options.h"
#include "cmd/vesk-http/bridge.h"
#include "cmd/vesk-http/cmd.h"
#include "cmd/vesk-http/uifiles.h"
#include "http/gateway.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "utils/signals.h"

namespace vesk::http::cmd {

namespace {

using vesk::utils::Context;
using vesk::utils::Error;

constexpr auto kDrainLimit = std::chrono::seconds(1);

// Sends a UI answer through the server's writer; a file part is streamed.
void WriteReply(ResponseWriter& w, const FileReply& r) {
  for (const auto& [k, v] : r.headers) w.SetHeader(k, v);
  if (!r.file) {
    w.WriteHeader(static_cast<int>(r.status));
    if (!r.head && !r.body.empty()) (void)w.Write(r.body);
    return;
  }
  w.SetHeader("Content-Length", std::to_string(r.length));
  w.WriteHeader(static_cast<int>(r.status));
  if (r.head) return;
  std::string buf(std::min<uint64_t>(r.length, 256 * 1024), '\0');
  uint64_t off = r.offset, left = r.length;
  while (left > 0) {
    ssize_t n = ::pread(r.file->fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())),
                        static_cast<off_t>(off));
    // A file cut short while being sent: the connection ends short too.
    if (n <= 0) return;
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    off += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

void AddUI(Router& router, const std::string& folder) {
  auto ui = std::make_shared<UIFiles>(folder);
  router.HandlePrefix("/ui", [ui](ResponseWriter& w, Request& r) {
    FileRequest fr{r.Method, r.Target, r.Header("Range"), r.Header("If-Range"), r.Header("If-Modified-Since")};
    WriteReply(w, ui->Serve(fr));
  });
  router.Handle("/", [](ResponseWriter& w, Request&) {
    w.SetHeader("Location", "/ui/");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(307);
  });
}

}  // namespace

int doServe() {
  const logger::Logger& log = Logger();
  config::Config& cfg = Config();
  auto saver = client::LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
  if (!saver.ok()) {
    log.Error().Msgf("{}", saver.error().message());
    return 1;
  }
  auto opts = client::COptionsFromConfig(cfg, vesk::Account::GATEWAY, ConfigDir(), log);
  if (!opts.ok()) {
    log.Error().Msgf("{}", opts.error().message());
    return 1;
  }
  opts->TLS.TLSSaver = saver.value();
  const bool no_reconnect = opts->NoReconnect;
  auto gw = NewGateway(*opts, log, LoggerOutput());

  const std::string uipath = cfg.GetString("http.uipath");
  if (!uipath.empty()) AddUI(gw->GetRouter(), uipath);
  std::shared_ptr<Bridge> bridge;
  if (cfg.GetBool("http.websocket") || !uipath.empty()) {
    log.Info().Msg("Enabling websocket gateway");
    BridgeOptions bo;
    bo.nats_url = opts->ConnOptions.url;
    bo.certificate = opts->TLS.Certificate;
    bo.private_key = opts->TLS.PrivKey;
    bo.root_cas = opts->TLS.RootCAs;
    bo.trace = cfg.GetBool("logging.trace");
    bo.log = log;
    auto b = Bridge::New(std::move(bo));
    if (!b.ok()) {
      log.Error().Msgf("{}", b.error().message());
      return 1;
    }
    bridge = b.value();
    gw->GetRouter().HandleUpgrade("/__raw__", [bridge](UpgradeRequest& u) {
      bridge->Serve(std::move(u.Socket), u.Message, u.Parsed.Ctx);
    });
  }

  const std::string host = cfg.GetString("http.host");
  auto port_value = cfg.GetIntE("http.port");
  if (!port_value.ok()) {
    log.Error().Msgf("{}", port_value.error().message());
    return 1;
  }
  const int64_t port = port_value.value();
  const std::string address = fmt::format("{}:{}", host, port);

  auto max_conns = cfg.GetIntE("http.max-connections");
  if (!max_conns.ok()) {
    log.Error().Msgf("{}", max_conns.error().message());
    return 1;
  }
  if (max_conns.value() < 1) {
    log.Error().Msgf("http.max-connections must be at least 1, got {}", max_conns.value());
    return 1;
  }
  auto per_address = cfg.GetIntE("http.max-connections-per-address");
  if (!per_address.ok()) {
    log.Error().Msgf("{}", per_address.error().message());
    return 1;
  }
  if (per_address.value() < 1) {
    log.Error().Msgf("http.max-connections-per-address must be at least 1, got {}", per_address.value());
    return 1;
  }
  auto header_timeout = cfg.GetDurationE("http.header-timeout");
  if (!header_timeout.ok()) {
    log.Error().Msgf("{}", header_timeout.error().message());
    return 1;
  }
  const auto header_ms = std::chrono::ceil<std::chrono::milliseconds>(header_timeout.value());
  if (header_ms.count() <= 0) {
    log.Error().Msgf("http.header-timeout must be positive, got {}", cfg.GetString("http.header-timeout"));
    return 1;
  }
  ServerOptions server_opts;
  server_opts.MaxConnections = static_cast<size_t>(max_conns.value());
  server_opts.MaxConnectionsPerAddress = static_cast<size_t>(per_address.value());
  server_opts.HeaderTimeout = header_ms;
  Server srv(gw->GetRouter(), log, server_opts);
  if (port < 0 || port > 65535) {
    log.Error().Str("error", fmt::format("invalid port {}", port)).Msg("http server error");
    return 1;
  }
  // The port first: a gateway that cannot listen must not start the webhook
  // clients, whose end would announce as leaving the actors another
  // gateway serves. Nobody could reach it: that is a failure, not a clean end.
  if (Error err = srv.Listen(host, static_cast<uint16_t>(port))) {
    log.Error().Str("error", err.message()).Msg("http server error");
    return 1;
  }

  if (Error err = gw->Startup()) {
    log.Error().Msgf("{}", err.message());
    return 1;
  }
  struct ShutdownOnReturn {
    std::shared_ptr<Gateway> gw;
    ~ShutdownOnReturn() { gw->Shutdown(); }
  } shutdown_gw{gw};

  // Those who start the gateway wait for these lines: the port is bound and
  // the webhook actors served.
  log.Info().Msgf("Listening on {}", address);
  if (!uipath.empty()) {
    log.Info().Msgf("Open http://{}:{}/ui/ in your browser", host == "0.0.0.0" ? "127.0.0.1" : host, port);
  }
  log.Info().Msgf("Serving on {}", address);

  // The stop task: the first signal, or the first end of a webhook client
  // when they do not reconnect.
  Context signals = vesk::utils::ContextWithSignals(Context::Background(), {SIGINT, SIGTERM});
  auto [served, serve_done] = Context::WithCancel(Context::Background());
  std::thread stopper([&, served = served] {
    auto [any, stop] = Context::WithCancel(Context::Background());
    signals.OnDone(stop);
    served.OnDone(stop);
    if (no_reconnect) gw->ClientDone().OnDone(stop);
    any.Wait();
    if (served.Done() && !signals.Done()) return;
    if (Error err = srv.Shutdown(kDrainLimit); err && !err.Is(ErrServerClosed)) {
      log.Error().Str("error", err.message()).Msg("error shutting down the http server");
    }
  });
  Error err = srv.Serve();
  if (err && !err.Is(ErrServerClosed)) log.Error().Str("error", err.message()).Msg("http server error");
  serve_done();
  stopper.join();
  return 0;
}

}  // namespace vesk::http::cmd
