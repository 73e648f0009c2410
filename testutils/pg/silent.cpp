/*
 * Accepts TCP connections on loopback and then neither reads nor writes on them, so a client meets
 * a server that stays silent. A background thread polls the listening socket and an eventfd
 * through which the destructor ends it. accepted_ is shared with WaitAccepted under mu_, and cv_
 * announces each connection.
 */
#include "testutils/pg/silent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vesk::testutils {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind lets the system choose one and getsockname reads it back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("SilentListener: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

SilentListener::~SilentListener() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  // Loop uses both descriptors until it returns, so they are closed only after the join.
  thread_.join();
  for (int c : accepted_) ::close(c);
  ::close(fd_);
  ::close(wake_);
}

void SilentListener::Loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before accept, so a stop wins over a waiting connection.
    if (fds[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard l(mu_);
    // Kept open until destruction; closing it would show the client an ended connection instead of
    // silence.
    accepted_.push_back(c);
    cv_.notify_all();
  }
}

bool SilentListener::WaitAccepted(int n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Connections accepted before the call count too, so it may return at once; false means the
  // timeout passed first.
  return cv_.wait_for(l, timeout, [&] { return static_cast<int>(accepted_.size()) >= n; });
}

}  // namespace vesk::testutils
