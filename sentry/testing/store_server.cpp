/*
 * Runs a small HTTP endpoint on a loopback port and keeps what is posted to it for later
 * inspection. The constructor opens the socket and starts one thread, which serves a connection to
 * its end before taking the next. That thread and the callers share the recorded requests and the
 * stop and hold flags under one mutex. One condition variable serves both directions: it tells
 * waiting callers of a new request, and tells the serving thread of a release or a stop.
 */
#include "sentry/testing/store_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/text.h"

namespace vesk::sentry::testing {

namespace {

std::vector<nlohmann::json> Bodies(const std::vector<StoreServer::Request>& requests) {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests) {
    // With exceptions off, a malformed body gives a discarded value, which is not an object
    // either. So both "oops" and the valid array "[1]" end up under "unreadable".
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(j.is_object() ? j : nlohmann::json{{"unreadable", r.body}});
  }
  return out;
}

}  // namespace

StoreServer::StoreServer(StoreOptions options) : options_(options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one at bind; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (options_.accept) thread_ = std::thread([this] { Loop(); });
}

StoreServer::~StoreServer() {
  {
    // The flags change under the mutex so that Serve cannot test its wait condition and then miss
    // the notification. The socket is closed only after the join, because Loop polls it until it
    // sees stop_.
    std::lock_guard lock(mu_);
    stop_ = true;
    hold_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string StoreServer::Dsn(std::string_view key, int project) const {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(project);
}

void StoreServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void StoreServer::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

std::vector<StoreServer::Request> StoreServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<StoreServer::Request> StoreServer::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // On a timeout the caller gets what has arrived so far, so the result may hold fewer than n
  // requests, and it may also hold more.
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

std::vector<nlohmann::json> StoreServer::Events() { return Bodies(Requests()); }

std::vector<nlohmann::json> StoreServer::WaitForEvents(size_t n, std::chrono::milliseconds timeout) {
  return Bodies(WaitFor(n, timeout));
}

void StoreServer::Loop() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long an idle Loop takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // A sender that stalls mid-request must not keep the server from ending.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Serve(c);
    ::close(c);
  }
}

void StoreServer::Serve(int c) {
  std::string in;
  char buf[8192];
  size_t head_end;
  // The head may come in several pieces, so the whole buffer is searched after each read. A peer
  // that closes, fails or times out before the blank line leaves no record and gets no reply.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Request r;
  std::string head = in.substr(0, head_end);
  r.line = head.substr(0, head.find("\r\n"));
  r.raw_headers = head.substr(r.line.size());
  auto first = utils::Split(r.line, " ");
  r.method = first[0];
  r.path = first.size() > 1 ? first[1] : "";
  size_t length = 0;
  auto lines = utils::Split(head, "\r\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = utils::ToLowerASCII(lines[i].substr(0, colon));
    std::string value(utils::TrimSpace(lines[i].substr(colon + 1)));
    if (name == "content-length") length = std::stoul(value);
    r.headers[name] = value;
  }
  // The last read may have brought part of the body along. With a Content-Length of 10 and 4 bytes
  // already here, the loop below reads until the other 6 have come; without the header, length is
  // 0 and nothing more is read.
  r.body = in.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    r.body.append(buf, static_cast<size_t>(n));
  }
  if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
  {
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
    // The request is recorded before its reply, so a client that has its answer will find it in
    // Requests(). The wait gives up the mutex, which lets callers read the record meanwhile. Since
    // the count is checked after the push, Hold has an effect only if set before the first request
    // is released; later connections queue behind it.
    if (requests_.size() == 1) cv_.wait(lock, [&] { return !hold_ || stop_; });
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vesk::sentry::testing
