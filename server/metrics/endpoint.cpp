/*
 * Serves metrics in text form over HTTP from one background thread. The constructor fixes the
 * table of paths, Start binds the port on the caller's thread and then launches the loop, and each
 * accepted connection becomes a Session that reads a request, lets MetricsServer::Handle answer it
 * and reads the next while the connection is kept alive. Gathering runs on that same loop thread,
 * so a slow gatherer delays the other connections too. Stop ends the loop and joins the thread,
 * after which nothing touches the shared Impl.
 */
#include "server/metrics/endpoint.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "metrics/text.h"
#include "metrics/vec.h"

namespace vesk::server::metrics {

namespace vm = vesk::metrics;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr size_t kMaxRequestBytes = 64 * 1024;

// An exposition handler over one gatherer.
struct Handler {
  std::shared_ptr<vm::Gatherer> gatherer;
};

}  // namespace

struct MetricsServer::Impl {
  EndpointOptions opts;
  promErrorLogger error_log;
  std::shared_ptr<vm::CounterVec> errors;  // by "cause"
  // The transparent comparison lets Handle look up a string_view without building a string.
  std::map<std::string, Handler, std::less<>> routes;

  MetricsServer* owner = nullptr;
  // Declared before the acceptor and the timer, which refer to it and so must be destroyed first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread thread;
  // Atomic because port() may be called from other threads; 0 until Start has bound.
  std::atomic<int> port{0};
  bool running = false;
  std::string start_error;

  // The initialiser reads the member opts, not the moved-from parameter, so opts must stay
  // declared before error_log.
  explicit Impl(EndpointOptions o)
      : opts(std::move(o)), error_log(opts.error_log_base.value_or(opts.log).With().Str("component", "prometheus").Logger()) {}

  void Accept();
};

namespace {

// One connection, kept alive only by the shared_ptr its pending read or write holds: when no
// further operation is started, it is destroyed. The server reference stays valid because the loop
// thread is joined before Impl goes away.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsServer& server) : stream_(std::move(socket)), server_(server) {}

  void Run() { Read(); }

 private:
  void Read() {
    req_ = {};
    // A parser handles a single message, so each request gets a new one. The buffer is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    parser_->header_limit(kMaxRequestBytes);
    // This one deadline covers waiting for the request, reading it and writing the answer, as only
    // the next Read moves it. A request that arrives after 50 seconds leaves 10 for the rest.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // End of stream, timeout and an oversized or malformed request all end here, closed without an
    // answer.
    if (ec) {
      Close();
      return;
    }
    req_ = parser_->release();
    MetricsServer::Reply r;
    try {
      r = server_.Handle(std::string_view(req_.target().data(), req_.target().size()));
    } catch (...) {
      // Handle turns failures to gather or encode into replies itself; this catches what else it
      // may throw, such as from logging.
      r = {500, "text/plain; charset=utf-8", "An error has occurred while serving metrics\n"};
    }
    res_ = {};
    res_.version(req_.version());
    res_.result(static_cast<http::status>(r.status));
    res_.set(http::field::content_type, r.content_type);
    if (r.status != 200) res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(req_.keep_alive());
    if (req_.method() != http::verb::head) {
      res_.body() = std::move(r.body);
      res_.prepare_payload();
    } else {
      // A HEAD answer announces the length the body would have had, but sends none.
      res_.content_length(r.body.size());
    }
    // The response is a member because it must outlive this call, until the write completes.
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  MetricsServer& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

}  // namespace

MetricsServer::MetricsServer(EndpointOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  Impl& im = *impl_;
  im.owner = this;
  if (im.opts.host.empty()) im.opts.host = "localhost";
  if (!im.opts.gatherer) im.opts.gatherer = vm::DefaultRegistry();

  im.errors = vm::NewCounterVec(
      {.name = "vesk_metrics_handler_errors_total",
       .help = "Total number of internal errors encountered by the metrics handler."},
      {"cause"});
  // Creating both children now makes them appear with value 0 before the first error.
  im.errors->WithLabelValues("gathering");
  im.errors->WithLabelValues("encoding");
  if (im.opts.registerer) {
    // A second endpoint on the same registry counts without showing it twice.
    (void)im.opts.registerer->Register(im.errors);
  }

  const auto& def = im.opts.gatherer;
  const auto& global = im.opts.global;
  // Without serve_metrics the global gatherer is ignored even when one is given. Otherwise it is
  // either merged into the one page or gets its own path.
  if (!im.opts.serve_metrics || !global) {
    im.routes["/metrics"] = {def};
  } else if (im.opts.merge_global) {
    im.routes["/metrics"] = {std::make_shared<vm::Gatherers>(std::vector<std::shared_ptr<vm::Gatherer>>{def, global})};
  } else {
    im.routes["/metrics/global"] = {global};
    im.routes["/metrics"] = {def};
  }
}

MetricsServer::~MetricsServer() { Stop(); }

const std::string& MetricsServer::host() const { return impl_->opts.host; }
int MetricsServer::port() const { return impl_->port.load(); }

MetricsServer::Reply MetricsServer::Handle(std::string_view target) {
  Impl& im = *impl_;
  // Drops the query, so "/metrics?x=1" finds "/metrics"; without a '?' the whole target is kept.
  // The match is exact: "/metrics/" gives 404.
  std::string_view path = target.substr(0, target.find('?'));
  auto it = im.routes.find(path);
  if (it == im.routes.end()) return {404, "text/plain; charset=utf-8", "404 page not found\n"};

  std::vector<vm::MetricFamily> families;
  utils::Error err;
  try {
    err = it->second.gatherer->Gather(families);
  } catch (...) {
    err = utils::ErrorFromException(std::current_exception());
  }
  // Returned errors and exceptions meet here. Families gathered before the failure are dropped
  // rather than shown as a complete page.
  if (err) {
    im.error_log.Println("error gathering metrics:", err);
    im.errors->WithLabelValues("gathering").Inc();
    return {500, "text/plain; charset=utf-8",
            "An error has occurred while serving metrics:\n\nerror gathering metrics: " + err.message() + "\n"};
  }
  Reply r{200, std::string(vm::kTextContentType), {}};
  try {
    // The whole text is built before anything is sent, so a failure can still become a 500.
    r.body = vm::TextFormat(families);
  } catch (...) {
    utils::Error e = utils::ErrorFromException(std::current_exception());
    im.error_log.Println("error encoding and sending metric family:", e);
    im.errors->WithLabelValues("encoding").Inc();
    return {500, "text/plain; charset=utf-8",
            "An error has occurred while serving metrics:\n\nerror encoding metrics: " + e.message() + "\n"};
  }
  return r;
}

// Keeps one accept pending at a time, each completion arming the next. Closing the acceptor ends
// the chain.
void MetricsServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *owner)->Run();
      Accept();
      return;
    }
    // Out of descriptors, for instance: try again a little later rather
    // than spinning.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  });
}

bool MetricsServer::Start() {
  Impl& im = *impl_;
  if (im.running) return true;
  const std::string& host = im.opts.host;
  // Closes the acceptor as well, so that a later Start can open it again.
  auto fail = [&](const std::string& what) {
    im.opts.log.Error().Msgf("Error in metricsServer.ListenAndServe(): listen tcp {}:{}: {}", host, im.opts.port, what);
    im.start_error = "listen tcp " + host + ":" + std::to_string(im.opts.port) + ": " + what;
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return false;
  };

  beast::error_code ec;
  tcp::resolver resolver(im.ioc);
  auto results = resolver.resolve(host, std::to_string(im.opts.port), ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no address for the host");
  // An IPv4 address first, as "localhost" should mean 127.0.0.1.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  im.acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  // Asks the socket, since a configured port of 0 lets the system choose one.
  im.port = im.acceptor.local_endpoint(ec).port();

  // Queued before the thread starts: run() returns at once when it has no work.
  im.Accept();
  im.running = true;
  im.thread = std::thread([&im] {
    pthread_setname_np(pthread_self(), "metrics-http");
    while (true) {
      try {
        // Returns normally only once the loop is stopped or out of work; after an exception it may
        // simply be called again.
        im.ioc.run();
        return;
      } catch (...) {
        // A failing request must not end the endpoint.
        im.error_log.Println("metrics endpoint:", utils::ErrorFromException(std::current_exception()));
      }
    }
  });
  im.opts.log.Info().Msgf("Metrics served on http://{}:{}/metrics", host, im.port.load());
  return true;
}

const std::string& MetricsServer::StartError() const { return impl_->start_error; }

// The running flag is a plain bool, so Start and Stop must not overlap.
void MetricsServer::Stop() {
  Impl& im = *impl_;
  if (!im.running) return;
  im.running = false;
  // Posted because the acceptor and timer are not safe to use from two threads. A request being
  // handled finishes its handler first, but answers still being written are abandoned.
  asio::post(im.ioc, [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.retry.cancel();
    im.ioc.stop();
  });
  if (im.thread.joinable()) im.thread.join();
}

}  // namespace vesk::server::metrics
