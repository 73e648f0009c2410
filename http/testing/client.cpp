/*
 * Sends HTTP/1.1 requests over a blocking loopback socket and parses the replies with Beast. A
 * call reuses the open socket or opens one, writes the request, then passes received bytes through
 * a buffer into the parser until the reply is complete. Socket and buffer belong together, so
 * closing drops both. Failures come back as text in the reply, whose status then stays -1.
 */
#include "http/testing/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace vesk::http::testing {

namespace bhttp = boost::beast::http;

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower needs a value in the unsigned char range, so bytes above 127 must be cast where char
    // is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Conn::Conn(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}
Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool Conn::Open(std::string& error) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The text is built before Close, since ::close may change errno.
    error = fmt::format("connect: {}", std::strerror(errno));
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

Reply Conn::Do(const Call& call) {
  Reply r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a reused socket can lead to a second attempt, and that attempt is fresh because Close
    // has set fd_ to -1.
    bool fresh = fd_ < 0;
    if (fresh && !Open(r.error)) return r;
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", call.method, call.target, port_);
    for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
    req += fmt::format("Content-Length: {}\r\n\r\n", call.body.size());
    req += call.body;
    std::string_view out = req;
    bool sent = true;
    while (!out.empty()) {
      // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end
      // the test process.
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      out.remove_prefix(static_cast<size_t>(n));
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    // A HEAD reply may announce a Content-Length but carries no body; without skip the parser
    // would wait for one.
    if (call.method == "HEAD") parser.skip(true);
    boost::beast::error_code ec;
    bool got_any = false;
    bool closed = false;
    while (sent && !parser.is_done()) {
      if (!buffer_.empty()) {
        size_t used = parser.put(boost::asio::buffer(buffer_), ec);
        buffer_.erase(0, used);
        // The header is still incomplete: its bytes stay in buffer_ and the loop goes on to poll
        // for more.
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        }
        if (parser.is_done()) break;
        // The parser can stop after the header, so bytes left in buffer_ are offered again before
        // waiting on the socket.
        if (used > 0) continue;
      }
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (pr <= 0) {
        r.error = "timed out waiting for the reply";
        Close();
        return r;
      }
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed = true;
        // The close itself can mark the end of a body sent without a length; put_eof tells the
        // parser so.
        if (got_any) {
          parser.put_eof(ec);
        }
        break;
      }
      got_any = true;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    if (parser.is_done() && !ec) {
      auto& msg = parser.get();
      r.status = static_cast<int>(msg.result_int());
      for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = msg.body();
      if (!msg.keep_alive() || closed) Close();
      return r;
    }
    Close();
    // A kept-alive connection the server closed meanwhile: once more on a new one.
    if (!fresh || got_any) {
      // Once reply bytes have arrived, the request is not sent again.
      if (got_any || ec) {
        r.error = ec ? ec.message() : "connection closed before the reply";
        return r;
      }
      continue;
    }
    r.error = ec ? ec.message() : "connection closed before the reply";
    return r;
  }
  return r;
}

Reply Fetch(int port, const Call& call) {
  Conn c(port);
  return c.Do(call);
}

}  // namespace vesk::http::testing
