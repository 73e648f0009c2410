#pragma once
// A small HTTP/1.1 server for the gateway: one thread per connection
// (handlers block on bus calls) up to a bound and a bound per caller
// address, a header that must arrive within a time, a body read only when
// the handler asks for it, a path-pattern router, and a shut-down that
// drains within a time limit.
// Beast stays inside server.cpp; a handler that takes the connection over
// (the web-socket bridge) includes http/upgrade.h.
//
//   http::Router router;
//   router.Handle("/{actor}/output", [](http::ResponseWriter& w, http::Request& r) { ... });
//   http::Server srv(router, log);
//   if (auto err = srv.Listen("0.0.0.0", 8911)) ...;   // binds now
//   std::thread t([&] { srv.Serve(); });                // until Shutdown
//   srv.Shutdown(std::chrono::seconds(1));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::http {

struct UpgradeRequest;  // http/upgrade.h

// One parsed request. Header names are matched without case.
struct Request {
  std::string Method;
  std::string Target;    // as received: path and query
  std::string Path;      // the target before "?", not decoded
  std::string RawQuery;  // after "?", not decoded
  std::vector<std::pair<std::string, std::string>> Headers;
  // Whole once ReadBody succeeded.
  std::string Body;
  std::string RemoteAddr;
  // Path variables of the matched route ("actor" for "/{actor}/output").
  std::map<std::string, std::string> Vars;
  // Ends when the caller hangs up, or when the server's shut-down limit
  // passes.
  vesk::utils::Context Ctx;
  // Set by the server: reads the rest of the body into Body.
  std::function<vesk::utils::Error(std::string&)> BodyReader;

  // Reads the body into Body, so that a handler may refuse a request from
  // its header without reading a byte of it; a body left unread ends the
  // connection after the answer. ErrBodyTooLarge past the server's limit (a
  // declared length past it is answered 413 before any handler). Without
  // a reader (a request made by hand) Body is taken as it is.
  vesk::utils::Error ReadBody();

  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  std::string Var(std::string_view name) const;
};

// Parses "a=1&b=x%20y" into decoded pairs, in order ("+" is a blank).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decoding; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

// How a handler answers. Headers are set before the first WriteHeader or
// Write. With a "Content-Length" header set, the body is streamed as it
// is written; otherwise it is kept until the handler returns and sent
// with its length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  virtual void DelHeader(std::string_view name) = 0;
  // The first call fixes the status; later calls are ignored. Without it
  // the status is 200.
  virtual void WriteHeader(int status) = 0;
  virtual vesk::utils::Error Write(std::string_view body) = 0;
  // Whether the status line has been fixed.
  virtual bool Started() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Takes the connection over after the request was read (web-socket
// upgrade); the server forgets the connection when it returns.
using UpgradeHandler = std::function<void(UpgradeRequest&)>;

// Path-pattern router. Patterns are matched in the order they were added:
// "/{name}/x" binds one segment to a variable, a prefix route matches every
// path that begins with its text. Every method is accepted. No match: 404
// "404 page not found".
class Router {
 public:
  void Handle(std::string pattern, Handler h);
  void HandlePrefix(std::string prefix, Handler h);
  // An exact path whose requests may take the connection over.
  void HandleUpgrade(std::string path, UpgradeHandler h);

  struct Match {
    const Handler* handler = nullptr;
    const UpgradeHandler* upgrade = nullptr;
    std::map<std::string, std::string> vars;
  };
  // Matching on the raw path: a variable holds its segment as received,
  // percent-decoded.
  Match Find(std::string_view path) const;

 private:
  struct Route {
    enum Kind { Pattern, Prefix, Upgrade } kind;
    std::string text;
    std::vector<std::string> segments;  // Pattern: "{name}" or a literal
    Handler handler;
    UpgradeHandler upgrade;
  };
  std::vector<Route> routes_;
};

struct ServerOptions {
  size_t MaxHeaderBytes = 64 * 1024;
  size_t MaxBodyBytes = 64 * 1024 * 1024;
  // Idle wait for the next request on a kept-alive connection, and for
  // each read of a body.
  std::chrono::milliseconds ReadTimeout{60000};
  // The whole request header must arrive within this time, counted from
  // the connection's start for its first request and from the first byte
  // of each later one; past it the caller is answered 408 and the
  // connection ends.
  std::chrono::milliseconds HeaderTimeout = kDefaultHeaderTimeout;
  static constexpr std::chrono::milliseconds kDefaultHeaderTimeout{10000};
  // Connections served at once, each on a thread of its own (web-socket
  // bridges and long polls included); callers above it wait in the
  // listener's queue until one ends. At least 1.
  size_t MaxConnections = kDefaultMaxConnections;
  static constexpr size_t kDefaultMaxConnections = 1024;
  // Connections served at once for one caller address; one more is
  // answered 503 and closed, so that one caller cannot take them all. At
  // least 1.
  size_t MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  static constexpr size_t kDefaultMaxConnectionsPerAddress = 64;
};

class Server {
 public:
  Server(const Router& router, logger::Logger log, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 takes a free port (see Port()).
  vesk::utils::Error Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;
  // Accepts until Shutdown; returns ErrServerClosed after a Shutdown,
  // another error when accepting fails.
  vesk::utils::Error Serve();
  // Stops accepting, ends idle connections, cancels the requests' contexts
  // and waits for the running handlers until the limit. Requests still
  // running then are left to end on their own (error "shutdown timed out").
  vesk::utils::Error Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "http: Server closed"
extern const vesk::utils::Error ErrServerClosed;
// "http: request body too large"
extern const vesk::utils::Error ErrBodyTooLarge;

}  // namespace vesk::http
