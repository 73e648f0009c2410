/*
 * Uses the kernel's refusal of a second listener on a port as a lock between processes. TryLock
 * makes one attempt, Lock repeats it with growing sleeps from expBackoff, and Unlock or the
 * destructor closes the socket. ln_ is the descriptor while the lock is held and -1 otherwise.
 */
#include "testutils/portlock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace vesk::testutils {

using vesk::utils::Error;
using vesk::utils::Result;

expBackoff::expBackoff(std::chrono::nanoseconds start, SleepFunc sleep) : delay_(start), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

std::chrono::nanoseconds expBackoff::Next() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto current = delay_;
  // With a delay of 1 s and a draw of 0.5, this call returns 1 s and the next one 1.5 s. The
  // growth has no upper bound.
  delay_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(current.count()) * unit(rng)));
  return current;
}

void expBackoff::Sleep() { sleep_(Next()); }

PortLock::PortLock(int port) : hostport_(fmt::format("127.0.0.1:{}", port)), port_(port) {}

PortLock::~PortLock() { Unlock(); }

Result<bool> PortLock::TryLock() {
  if (ln_ >= 0) return false;  // a second listen on the port would fail too
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As servers do: a port left in TIME_WAIT is free; two listeners still
  // exclude each other.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With SO_REUSEADDR two sockets may bind the same port while neither listens, so it is the
  // successful listen that decides who holds the lock.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  ln_ = fd;
  return true;
}

Error PortLock::Lock() {
  expBackoff backoff;
  for (;;) {
    auto held = TryLock();
    if (held.ok() && *held) return {};
    backoff.Sleep();
  }
}

Error PortLock::Unlock() {
  if (ln_ < 0) return {};
  int fd = ln_;
  // Cleared before the close, so that a failed close is not tried again by the destructor on a
  // number that may by then belong to another file.
  ln_ = -1;
  if (::close(fd) != 0) return Error::New(fmt::format("close {}: {}", hostport_, std::strerror(errno)));
  return {};
}

}  // namespace vesk::testutils
