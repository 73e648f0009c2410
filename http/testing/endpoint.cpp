/*
 * Runs a small blocking HTTP server with one thread that accepts and one thread per connection. A
 * connection thread reads a request, records it under the mutex, wakes waiters, then asks the
 * script for the answer and writes it. The mutex guards the script, the recorded requests, the
 * stop flag and the connection list. Destruction sets the flag, shuts the sockets down and joins
 * the threads.
 */
#include "http/testing/endpoint.h"

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vesk::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Answer StateAnswer(const std::string& status_name) {
  // The name goes in unescaped: StateAnswer("DONE") has the body {"status":"DONE"}.
  return Answer{200, {{"Content-Type", "application/json"}}, "{\"status\":\"" + status_name + "\"}"};
}

struct Endpoint::Impl {
  // Declared first so that it is destroyed last: the acceptor and the sockets refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  std::vector<Post> posts;
  bool stopping = false;
  struct Conn {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
  };
  std::list<Conn> conns;

  void Serve(const std::shared_ptr<tcp::socket>& socket) {
    // Lives across requests because a read can take in bytes of the next one; the parser handles a
    // single message and is made anew.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      beast::error_code ec;
      bhttp::read(*socket, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Post p;
      p.at = std::chrono::steady_clock::now();
      p.method = std::string(req.method_string());
      p.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        p.headers[name] = std::string(f.value());
      }
      p.body = req.body();
      Script s;
      size_t index = 0;
      {
        std::lock_guard lk(mu);
        // The script is copied so that it runs without the lock: it may block or call back into
        // the Endpoint. Scripts can run at the same time on several connections.
        s = script;
        // Taken before push_back under the same lock, so the first request gets 0 and the index
        // matches its place in Posts().
        index = posts.size();
        posts.push_back(p);
        cv.notify_all();
      }
      Answer a = s ? s(p, index) : Answer{};
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(*socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  void Accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lk(mu);
      // Checked before ec, so the accept that the destructor wakes ends the loop instead of being
      // retried.
      if (stopping) return;
      if (ec) continue;
      conns.push_back(Conn{socket, {}});
      conns.back().thread = std::thread([this, socket] { Serve(socket); });
    }
  }
};

Endpoint::Endpoint(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->Accept(); });
}

Endpoint::~Endpoint() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    // Wakes the blocking accept and reads.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : impl_->conns) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
  }
  // The lock is released by now, since both thread kinds take it. The accept thread goes first:
  // after it, conns no longer grows and can be walked unlocked.
  impl_->acceptThread.join();
  for (auto& c : impl_->conns) c.thread.join();
}

int Endpoint::Port() const { return impl_->port; }

std::string Endpoint::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void Endpoint::SetScript(Script script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<Post> Endpoint::Posts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->posts;
}

size_t Endpoint::Count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->posts.size();
}

bool Endpoint::WaitForPosts(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Counts requests since construction, so it returns at once if n have already arrived. Their
  // answers may not be written yet.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->posts.size() >= n; });
}

}  // namespace vesk::http::testing
