#pragma once
// The metrics endpoint: "/metrics" (and "/metrics/global") over HTTP in the
// Prometheus text format, served by one thread named "metrics-http".
//
//   MetricsServer endpoint({.host = opts.MetricsHTTPHost, .port = opts.MetricsHTTPPort, ...});
//   endpoint.Start();  // logs "Metrics served on http://%s:%d/metrics"
#include <memory>
#include <string>
#include <string_view>

#include <optional>

#include "client/logger/logger.h"
#include "metrics/registry.h"

namespace vesk::server::metrics {

// The exposition handler's error log: Println logs its values, written one
// after the other with a blank between, at level error.
class promErrorLogger {
 public:
  explicit promErrorLogger(logger::BaseLogger log) : log_(std::move(log)) {}
  template <class... A>
  void Println(const A&... values) const {
    std::string line;
    ((line.append(line.empty() ? "" : " "), Append(line, values)), ...);
    log_.Error().Msg(line);
  }

 private:
  static void Append(std::string& out, std::string_view v) { out.append(v); }
  static void Append(std::string& out, const utils::Error& e) { out.append(e.message()); }
  logger::BaseLogger log_;
};

struct EndpointOptions {
  // Empty: "localhost". Port 0 picks a free port (see port()); the daemon
  // only starts the endpoint for a port it was given.
  std::string host{};
  int port = 0;
  // The metrics service runs (its registry is `global`) and whether its
  // metrics are merged into "/metrics" or served at "/metrics/global".
  bool serve_metrics = false;
  bool merge_global = true;
  // The daemon's metrics; null: the process-wide default registry.
  std::shared_ptr<vesk::metrics::Gatherer> gatherer{};
  // The metrics service's registry; may be null (then as serve_metrics off).
  std::shared_ptr<vesk::metrics::Gatherer> global{};
  // Where the handler counts its own failures
  // ("vesk_metrics_handler_errors_total"); null: not counted.
  std::shared_ptr<vesk::metrics::Registerer> registerer{};
  // The daemon's logger. The handler's error log is error_log_base with
  // "component" "prometheus" (the daemon's when unset): a line carries
  // one component.
  logger::BaseLogger log{};
  std::optional<logger::BaseLogger> error_log_base{};
};

class MetricsServer {
 public:
  explicit MetricsServer(EndpointOptions opts);
  ~MetricsServer();  // Stop
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens and starts the serving thread. When it cannot listen it logs
  // "Error in metricsServer.ListenAndServe(): %s" and gives false (the
  // daemon then does not start: an operator who set a port counts on
  // it). On success it logs "Metrics served on http://%s:%d/metrics".
  bool Start();
  // Why the last Start failed ("listen tcp <host>:<port>: <reason>").
  const std::string& StartError() const;
  // Closes the listener and every connection and joins the thread. The
  // daemon never calls it (the endpoint answers until the process ends).
  void Stop();

  // The host after the "localhost" default, and the port listened on.
  const std::string& host() const;
  int port() const;

  // The answer to one request path: status, content type and body.
  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  Reply Handle(std::string_view path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server::metrics
