/*
 * Serves HTTP/1.1 with one thread per connection. Server::Serve accepts callers within a total and
 * a per-address bound and hands those admitted to Impl::ServeConn, which parses a request head
 * with Beast, asks Router::Find for a route, runs the handler with a Writer, and loops while the
 * connection can be kept. Request bodies are read on demand through Request::BodyReader. The
 * threads share Impl under its mutex; wakeFd stops the ones that wait, and a watcher thread
 * cancels a request whose caller hangs up. Listen comes before Serve, and Shutdown may come from
 * another thread while Serve runs.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/upgrade.h"
#include "utils/text.h"

namespace vesk::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace asio = boost::asio;
using vesk::utils::Context;
using vesk::utils::Error;

const Error ErrServerClosed = Error::New("http: Server closed");
const Error ErrBodyTooLarge = Error::New("http: request body too large");

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty segments are kept, so "/a/" gives "a" and "" and differs from "/a"; "/" gives one empty
// segment.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      break;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Writes everything, waiting at most `timeout` each time the socket is full.
bool WriteAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    // MSG_DONTWAIT makes a full socket report EAGAIN, so the bounded poll below does the waiting;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// After an answer to a caller that may still be sending: a close with
// unread bytes resets the connection, which can lose the answer on the
// caller's side, so what comes is dropped for a short while first.
void LingeringClose(int fd) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr size_t kLingerBytes = 4 << 20;
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  const auto until = std::chrono::steady_clock::now() + kLinger;
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    // Rounded up, so that a remainder of 0.3 ms polls for 1 ms and does not end the loop early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Turns away a caller over its address's bound, from the accepting thread:
// nothing here may wait.
void RefuseBusy(int fd) {
  static constexpr std::string_view kBody = "too many connections from your address\n";
  const std::string reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kBody.size(), kBody);
  char sink[16384];
  auto drain = [&] {
    // At most 16 reads of 16384 bytes, 262144 in all, so a caller that keeps sending cannot hold
    // the accepting thread.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  };
  // Drained before the reply and again after it, because bytes left unread at the close would
  // reset the connection and could cost the caller the answer.
  drain();
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  drain();
  ::close(fd);
}

}  // namespace

// ---- Request

Error Request::ReadBody() {
  if (!BodyReader) return {};
  return BodyReader(Body);
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(RawQuery)) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(RawQuery)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Request::Var(std::string_view name) const {
  auto it = Vars.find(std::string(name));
  return it == Vars.end() ? std::string() : it->second;
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Needs two more characters: in "%4", i + 2 is 2 and the size is 2, so it fails. out then
      // holds the part decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = utils::HexDigitValue(in[i + 1]), lo = utils::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  // "a=1&&b&c=%zz" yields (a, 1) and (b, empty): the empty part is passed over, a missing '='
  // means an empty value, and the bad escape drops its pair.
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k, v;
    // Pairs with a malformed escape are skipped, as other servers do.
    if (!PercentDecode(part.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// ---- Router

void Router::Handle(std::string pattern, Handler h) {
  Route r{Route::Pattern, pattern, SplitPath(pattern), std::move(h), {}};
  routes_.push_back(std::move(r));
}

void Router::HandlePrefix(std::string prefix, Handler h) {
  routes_.push_back(Route{Route::Prefix, std::move(prefix), {}, std::move(h), {}});
}

void Router::HandleUpgrade(std::string path, UpgradeHandler h) {
  routes_.push_back(Route{Route::Upgrade, std::move(path), {}, {}, std::move(h)});
}

// Tries routes in the order they were added and takes the first that fits, so a broad prefix added
// early hides later routes. The result points into routes_ and no lock is taken: add routes before
// serving starts. With no match neither pointer is set, which ServeConn answers with 404.
Router::Match Router::Find(std::string_view path) const {
  Match m;
  std::optional<std::vector<std::string>> segments;
  for (const auto& r : routes_) {
    switch (r.kind) {
      case Route::Prefix:
        // A plain text comparison that ignores segment limits: "/api" also takes "/apiary".
        if (path.substr(0, r.text.size()) == r.text) {
          m.handler = &r.handler;
          return m;
        }
        break;
      case Route::Upgrade:
        if (path == r.text) {
          m.upgrade = &r.upgrade;
          return m;
        }
        break;
      case Route::Pattern: {
        if (!segments) segments = SplitPath(path);
        if (segments->size() != r.segments.size()) break;
        std::map<std::string, std::string> vars;
        bool ok = true;
        for (size_t i = 0; ok && i < r.segments.size(); ++i) {
          const std::string& want = r.segments[i];
          const std::string& got = (*segments)[i];
          // "{name}" is a variable; "{}" is too short and stays literal.
          if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            std::string decoded;
            // Decoding follows the split, so an encoded slash, as in "a%2Fb", stays inside one
            // variable. A '+' is kept, as it means a space only in queries; an empty segment never
            // fills a variable.
            if (got.empty() || !PercentDecode(got, decoded, false)) {
              ok = false;
              break;
            }
            vars[want.substr(1, want.size() - 2)] = std::move(decoded);
          } else {
            ok = want == got;
          }
        }
        if (ok) {
          m.handler = &r.handler;
          m.vars = std::move(vars);
          return m;
        }
        break;
      }
    }
  }
  return m;
}

// ---- Server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Held by reference: the router has to outlive the server's threads.
  const Router& router;
  logger::Logger log;
  ServerOptions opts;
  int listenFd = -1;
  int wakeFd = -1;  // becomes readable, for good, at shut-down
  std::atomic<uint16_t> port{0};

  Context ctx;
  Context::CancelFunc cancel;

  // Guards closing, serving, active, perAddress, threads, finished, watched, nextGen and
  // watcherStop.
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
  size_t active = 0;  // connection threads running
  std::map<std::string, size_t> perAddress;  // of them, by caller address
  std::list<std::thread> threads;
  // A thread cannot join itself, so it leaves its id here for ReapFinished.
  std::vector<std::thread::id> finished;

  // Connections whose request is being handled, watched for the caller
  // hanging up so that the request's context ends (keyed by descriptor,
  // with a generation so that a reused descriptor is not mistaken).
  struct Watched {
    uint64_t gen;
    Context::CancelFunc cancel;
  };
  std::map<int, Watched> watched;
  uint64_t nextGen = 0;
  int changedFd = -1;  // wakes the watcher when the set changes
  std::thread watcher;
  bool watcherStop = false;

  Impl(const Router& r, logger::Logger l, ServerOptions o) : router(r), log(std::move(l)), opts(o) {
    auto [c, cf] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = cf;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    changedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    // The watcher polls changedFd, so it is joined before that is closed.
    StopWatcher();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (changedFd >= 0) ::close(changedFd);
  }

  // Wakes the watcher's poll. The eventfd adds writes up, so several changes before a read cost
  // one wake-up.
  void Changed() {
    uint64_t one = 1;
    (void)!::write(changedFd, &one, sizeof one);
  }

  uint64_t Watch(int fd, Context::CancelFunc cancel) {
    std::lock_guard<std::mutex> lock(mu);
    uint64_t gen = ++nextGen;
    watched[fd] = Watched{gen, std::move(cancel)};
    // Started by the first request; holding mu keeps two requests from each starting one.
    if (!watcher.joinable()) watcher = std::thread([this] { RunWatcher(); });
    Changed();
    return gen;
  }

  void Unwatch(int fd, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = watched.find(fd);
    // If descriptor 7 was watched as generation 3 and has since been taken by generation 4,
    // Unwatch(7, 3) leaves the newer entry alone.
    if (it != watched.end() && it->second.gen == gen) watched.erase(it);
    Changed();
  }

  // Copies the watched set under mu, polls it without mu so that requests can come and go, then
  // takes mu again to pick out those that hung up. fds and gens run in parallel; entry 0 is
  // changedFd, with a dummy generation of 0 because real ones start at 1.
  void RunWatcher() {
    pthread_setname_np(pthread_self(), "http-watch");
    std::vector<pollfd> fds;
    std::vector<uint64_t> gens;
    while (true) {
      fds.clear();
      gens.clear();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (watcherStop) return;
        fds.push_back({changedFd, POLLIN, 0});
        gens.push_back(0);
        for (const auto& [fd, w] : watched) {
          // No POLLIN: the request's own thread reads the socket, and arriving bytes must not wake
          // this one. A caller that closes just its sending side counts as gone too.
          fds.push_back({fd, POLLRDHUP, 0});
          gens.push_back(w.gen);
        }
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        // The read resets the counter; otherwise each later poll would return at once.
        uint64_t n;
        (void)!::read(changedFd, &n, sizeof n);
      }
      std::vector<Context::CancelFunc> gone;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = watched.find(fds[i].fd);
          // The set may have changed during the poll, so the generation must still be the one
          // copied.
          if (it == watched.end() || it->second.gen != gens[i]) continue;
          gone.push_back(std::move(it->second.cancel));
          // Erased as well as cancelled, or the hung-up socket would make the next poll return at
          // once, over and over.
          watched.erase(it);
        }
      }
      // Cancelled with mu released, so that whatever a cancel runs may take mu itself.
      for (auto& cancel : gone) cancel();
    }
  }

  void StopWatcher() {
    {
      std::lock_guard<std::mutex> lock(mu);
      watcherStop = true;
      Changed();
    }
    // Joined outside mu, which the watcher needs in order to see watcherStop.
    if (watcher.joinable()) watcher.join();
  }

  // Nothing reads wakeFd back, so one write ends the waits of every thread in WaitReadable and
  // Fill, and also those that start later.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Waits for fd to be readable; false on shut-down or time-out.
  bool WaitReadable(int fd, int timeout_ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, 2, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (p[1].revents) return false;
      return true;
    }
  }

  enum class ReadEnd { Read, TimedOut, Closed };
  // One read into buf, waiting at most the read time-out and until `by`.
  ReadEnd Fill(int fd, beast::flat_buffer& buf, std::optional<std::chrono::steady_clock::time_point> by) {
    auto wait = opts.ReadTimeout;
    if (by) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadEnd::TimedOut;
      wait = std::min(wait, left);
    }
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(wait.count()));
      if (r < 0 && errno == EINTR) continue;
      // Shut-down looks like a closed connection to the caller of Fill, even with data waiting, so
      // a body read in progress fails as well.
      if (r < 0 || p[1].revents) return ReadEnd::Closed;
      if (r == 0) return ReadEnd::TimedOut;
      auto space = buf.prepare(16384);
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ReadEnd::Closed;
      buf.commit(static_cast<size_t>(n));
      return ReadEnd::Read;
    }
  }

  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto id : finished) {
        for (auto it = threads.begin(); it != threads.end(); ++it) {
          if (it->get_id() == id) {
            done.push_back(std::move(*it));
            threads.erase(it);
            break;
          }
        }
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void ServeConn(int fd, std::string remote, std::chrono::steady_clock::time_point accepted);

  // Stops listening, so that new callers are refused at once; under mu.
  void CloseListener() {
    if (listenFd >= 0) ::close(listenFd);
    // The -1 keeps the destructor from closing the number again, which may by then belong to
    // something else.
    listenFd = -1;
  }
};

namespace {

std::string ReasonOf(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r.data(), r.size());
}

// Has two ways of sending, settled in WriteHeader. If the handler has set Content-Length, the head
// goes out at once and each Write goes straight to the socket. Otherwise the body is held until
// Finish, which knows its size: writes of "ab" and "cde" go out with Content-Length: 5. Headers
// can change until WriteHeader or the first Write; later changes are dropped.
class Writer final : public ResponseWriter {
 public:
  // `unread` tells whether the request's body is still unread when the
  // answer's head goes out: the connection cannot serve another request.
  Writer(int fd, bool head, bool keep_alive, std::chrono::milliseconds timeout, std::function<bool()> unread = {})
      : fd_(fd), head_(head), keepAlive_(keep_alive), timeout_(timeout), unread_(std::move(unread)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    DelHeader(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (started_) return;
    headers_.emplace_back(std::string(name), std::string(value));
  }
  std::string GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }
  void DelHeader(std::string_view name) override {
    if (started_) return;
    std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
  }
  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    status_ = status;
    streaming_ = !GetHeader("Content-Length").empty();
    if (streaming_) SendHead(0);
  }
  Error Write(std::string_view body) override {
    if (!started_) WriteHeader(200);
    if (failed_) return Error::New("http: connection has been closed");
    // A 204, 304 or 1xx answer has no body; what the handler writes is dropped without an error.
    if (!BodyAllowed()) return {};
    if (!streaming_) {
      body_.append(body);
      return {};
    }
    if (head_) return {};
    if (!WriteAll(fd_, body, timeout_)) {
      failed_ = true;
      return Error::New(fmt::format("write: {}", std::strerror(errno)));
    }
    return {};
  }
  bool Started() const override { return started_; }

  // Sends what is still held; false when the connection cannot go on.
  bool Finish() {
    if (!started_) WriteHeader(200);
    if (!streaming_) {
      // A HEAD answer gets the length its body would have had, but not the body.
      SendHead(body_.size());
      if (!failed_ && !head_ && !body_.empty() && !WriteAll(fd_, body_, timeout_)) failed_ = true;
    }
    return !failed_ && keepAlive_;
  }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }
  void SendHead(size_t length) {
    // Settled before the head is built, so that "Connection: close" goes out with it; Finish then
    // reports the same decision.
    if (keepAlive_ && unread_ && unread_()) keepAlive_ = false;
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                ReasonOf(status_));
    for (const auto& [k, v] : headers_) {
      if (!streaming_ && EqualFold(k, "Content-Length")) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (!streaming_ && BodyAllowed()) h += fmt::format("Content-Length: {}\r\n", length);
    if (!keepAlive_) h += "Connection: close\r\n";
    h += "\r\n";
    if (!WriteAll(fd_, h, timeout_)) failed_ = true;
  }

  int fd_;
  bool head_;
  bool keepAlive_;
  std::chrono::milliseconds timeout_;
  std::function<bool()> unread_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 200;
  bool started_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  std::string body_;
};

bool ExpectsContinue(const bhttp::request<bhttp::string_body>& msg) {
  if (msg.version() < 11) return false;
  auto it = msg.find(bhttp::field::expect);
  if (it == msg.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return EqualFold(v, "100-continue");
}

// A whole answer in one call for requests that reach no handler. The Writer is told not to keep
// the connection, so "Connection: close" is sent and the result of Finish is not needed.
void PlainReply(int fd, int status, std::string_view body, std::chrono::milliseconds timeout) {
  Writer w(fd, false, false, timeout);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
  w.Finish();
}

}  // namespace

// Runs one connection from accept to close and owns fd. Each turn reads a head, finds the route,
// then either hands the socket to an upgrade handler and ends, or runs a handler and decides
// whether another request can follow.
void Server::Impl::ServeConn(int fd, std::string remote, std::chrono::steady_clock::time_point accepted) {
  using Clock = std::chrono::steady_clock;
  // Outlives the parser of each turn: bytes received beyond one request are the start of the next.
  beast::flat_buffer buf;
  bool keep = true;
  bool first = true;
  // The caller may still be sending when the connection ends.
  bool linger = false;
  while (keep) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.MaxHeaderBytes));
    parser.body_limit(opts.MaxBodyBytes);
    beast::error_code ec;
    // The header's time runs from the connection's start for its first
    // request, from the first byte for the later ones: a caller sending a
    // line now and then cannot hold the connection.
    std::optional<Clock::time_point> header_by;
    if (first) header_by = accepted + opts.HeaderTimeout;
    first = false;
    ReadEnd end = ReadEnd::Read;
    while (!parser.is_header_done()) {
      if (buf.size() > 0) {
        if (!header_by) header_by = Clock::now() + opts.HeaderTimeout;
        size_t used = parser.put(buf.data(), ec);
        buf.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        }
        // Stops at the end of the header and leaves body bytes in buf for BodyReader.
        if (parser.is_header_done()) break;
        if (used > 0) continue;
      }
      // For a later request header_by is unset until its first byte, so an idle connection waits
      // up to ReadTimeout.
      end = Fill(fd, buf, header_by);
      if (end != ReadEnd::Read) break;
    }
    if (ec) {
      // A Content-Length above the limit fails already here, with no body read.
      if (ec == bhttp::error::body_limit) {
        PlainReply(fd, 413, "request body too large\n", opts.ReadTimeout);
      } else if (ec == bhttp::error::header_limit) {
        PlainReply(fd, 431, "request header fields too large\n", opts.ReadTimeout);
      } else {
        PlainReply(fd, 400, "400 Bad Request\n", opts.ReadTimeout);
      }
      linger = true;
      break;
    }
    // A caller that sent part of a request is told; an idle one that sent nothing is closed in
    // silence below.
    if (end == ReadEnd::TimedOut && (parser.got_some() || buf.size() > 0)) {
      PlainReply(fd, 408, "request header timeout\n", opts.ReadTimeout);
      linger = true;
      break;
    }
    if (end != ReadEnd::Read) break;

    auto& msg = parser.get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    // "/a?b=1" gives Path "/a" and RawQuery "b=1"; both stay percent-encoded.
    size_t q = req.Target.find('?');
    req.Path = req.Target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
    for (const auto& f : msg) req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.RemoteAddr = remote;
    // A child of the server's context: it ends with the request, when the watcher sees a hang-up,
    // or when Shutdown cancels.
    auto [rctx, rcancel] = Context::WithCancel(ctx);
    req.Ctx = rctx;

    Router::Match m = router.Find(req.Path);
    if (m.upgrade) {
      // An upgrade carries no body: whatever follows is the new protocol's.
      if (!parser.is_done()) {
        PlainReply(fd, 400, "400 Bad Request\n", opts.ReadTimeout);
        linger = true;
        break;
      }
      req.Vars = std::move(m.vars);
      asio::io_context ioc(1);
      asio::ip::tcp::socket sock(ioc);
      beast::error_code aec;
      sock.assign(asio::ip::tcp::v6(), fd, aec);
      if (aec) sock.assign(asio::ip::tcp::v4(), fd, aec);
      fd = -1;  // the socket owns it now
      auto message = parser.release();
      // buf goes along because it may hold the new protocol's first bytes. The objects named here
      // live in this scope and are gone soon after the handler returns.
      UpgradeRequest up{message, sock, buf, req, ioc};
      // An exception that left the thread would end the process, so it is logged here.
      try {
        (*m.upgrade)(up);
      } catch (...) {
        log.Error().Err(vesk::utils::ErrorFromException(std::current_exception())).Msg("upgrade handler failed");
      }
      rcancel();
      beast::error_code cec;
      sock.close(cec);
      break;
    }

    bool keep_alive = msg.keep_alive();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closing) keep_alive = false;
    }
    // The body is read only when the handler asks, so that a request
    // refused from its header (no key, no route) costs no more than it.
    Error body_err;
    bool body_taken = false;
    bool continued = false;
    // Captures this turn's locals by reference, so it must not be called after the handler has
    // returned.
    req.BodyReader = [&](std::string& out) -> Error {
      // A repeated call gives the first error again, or success with out untouched, as the body
      // has been moved away.
      if (body_err || body_taken) return body_err;
      while (!parser.is_done()) {
        if (buf.size() > 0) {
          beast::error_code bec;
          size_t used = parser.put(buf.data(), bec);
          buf.consume(used);
          if (bec == bhttp::error::body_limit) return body_err = ErrBodyTooLarge;
          if (bec && bec != bhttp::error::need_more) return body_err = Error::New("http: " + bec.message());
          if (parser.is_done()) break;
          if (used > 0) continue;
        }
        // A caller that asked holds its body back until told to go on.
        if (!continued && ExpectsContinue(parser.get())) {
          continued = true;
          if (!WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", opts.ReadTimeout)) {
            return body_err = Error::New(fmt::format("write: {}", std::strerror(errno)));
          }
        }
        // No overall deadline: a body may take long in total while each wait stays within
        // ReadTimeout.
        switch (Fill(fd, buf, std::nullopt)) {
          case ReadEnd::Read: break;
          case ReadEnd::TimedOut: return body_err = Error::New("i/o timeout");
          case ReadEnd::Closed: return body_err = Error::New("unexpected EOF");
        }
      }
      body_taken = true;
      out = std::move(parser.get().body());
      return {};
    };
    Writer w(fd, msg.method() == bhttp::verb::head, keep_alive, opts.ReadTimeout,
             [&] { return body_err || !parser.is_done(); });
    const uint64_t gen = Watch(fd, rcancel);
    if (!m.handler) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    } else {
      req.Vars = std::move(m.vars);
      try {
        (*m.handler)(w, req);
      } catch (...) {
        log.Error().Err(vesk::utils::ErrorFromException(std::current_exception())).Msg("http handler failed");
        if (!w.Started()) {
          w.SetHeader("Content-Type", "text/plain; charset=utf-8");
          w.SetHeader("X-Content-Type-Options", "nosniff");
          w.WriteHeader(500);
          (void)w.Write("Internal Server Error\n");
        }
        keep_alive = false;
      }
    }
    // Comes before fd can be closed and its number handed to a new connection.
    Unwatch(fd, gen);
    rcancel();
    // True at once for a request without a body, which is complete with its header.
    const bool whole = !body_err && parser.is_done();
    // Finish stands first because it sends the answer; after a false operand it would be skipped.
    keep = w.Finish() && keep_alive && whole;
    if (!whole) linger = true;
  }
  if (fd < 0) return;
  if (linger) {
    LingeringClose(fd);
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Server::Server(const Router& router, logger::Logger log, ServerOptions opts)
    : impl_(std::make_shared<Impl>(router, std::move(log), opts)) {}

// Ends the server and waits without limit for its handlers, so it must not run on a connection
// thread, which would wait for itself.
Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Moved out so that the joins run without mu, which each thread takes on its way out.
    threads.swap(impl_->threads);
  }
  // Handlers reference the router and what it binds: wait for them all.
  for (auto& t : threads) t.join();
}

Error Server::Listen(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host becomes a null one, which with AI_PASSIVE means the wildcard addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error::New(fmt::format("listen tcp {}:{}: {}", host, port, ::gai_strerror(rc)));
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      last = Error::New(fmt::format("listen tcp {}:{}: {}", host, port, std::strerror(errno)));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket because port 0 lets the system choose.
    uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    impl_->port = bound;
    impl_->listenFd = fd;
    ::freeaddrinfo(res);
    return {};
  }
  ::freeaddrinfo(res);
  return last ? last : Error::New(fmt::format("listen tcp {}:{}: no usable address", host, port));
}

uint16_t Server::Port() const { return impl_->port.load(); }

Error Server::Serve() {
  auto im = impl_;
  {
    std::lock_guard<std::mutex> lock(im->mu);
    if (im->closing) return ErrServerClosed;
    if (im->listenFd < 0) return Error::New("http: Serve before Listen");
    im->serving = true;
  }
  // Runs on each way out of the loop below. The locks taken there are destroyed before done, so
  // locking mu here does not deadlock.
  struct Done {
    Impl& im;
    ~Done() {
      std::lock_guard<std::mutex> lock(im.mu);
      im.serving = false;
      im.CloseListener();
    }
  } done{*im};
  while (true) {
    {
      std::lock_guard<std::mutex> lock(im->mu);
      if (im->closing) return ErrServerClosed;
    }
    im->ReapFinished();
    {
      // At the bound, callers wait in the listener's queue, not on threads.
      std::unique_lock<std::mutex> lock(im->mu);
      // A bound of 0 counts as 1, or nobody would be served.
      im->cv.wait(lock, [&] { return im->closing || im->active < std::max<size_t>(im->opts.MaxConnections, 1); });
      if (im->closing) return ErrServerClosed;
    }
    im->ReapFinished();
    if (!im->WaitReadable(im->listenFd, -1)) {
      std::lock_guard<std::mutex> lock(im->mu);
      if (im->closing) return ErrServerClosed;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(im->listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // The waiting caller stays queued and the listener readable, so without a pause this would
        // spin until a descriptor is freed.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Error::New(fmt::format("accept: {}", std::strerror(errno)));
    }
    // Head and body go out in separate sends, and the second must not wait for the first to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET6_ADDRSTRLEN] = {0};
    uint16_t rport = 0;
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      rport = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      rport = ntohs(a->sin_port);
    }
    // The port is what follows the last colon, as in "::1:5000"; IPv6 addresses get no brackets.
    std::string remote = fmt::format("{}:{}", host, rport);
    const auto accepted = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(im->mu);
    // Shutdown may have come since the last look. active is raised under this same lock, so either
    // Shutdown's wait counts the connection or it is dropped here.
    if (im->closing) {
      ::close(fd);
      return ErrServerClosed;
    }
    std::string address(host);
    auto at = im->perAddress.try_emplace(address, 0).first;
    // With a bound of 2 and two connections open, the third is refused. The bound is at least 1,
    // so an entry just made at 0 gets past and no zero entry stays behind.
    if (at->second >= std::max<size_t>(im->opts.MaxConnectionsPerAddress, 1)) {
      lock.unlock();
      im->log.Debug().Str("address", address).Msg("too many connections from one address: refused");
      RefuseBusy(fd);
      continue;
    }
    ++at->second;
    ++im->active;
    // mu is held until the thread is in the list, so it cannot put its id in finished any earlier;
    // its copy of im keeps Impl alive.
    im->threads.emplace_back([im, fd, remote = std::move(remote), address = std::move(address), accepted] {
      pthread_setname_np(pthread_self(), "http-conn");
      im->ServeConn(fd, remote, accepted);
      std::lock_guard<std::mutex> lock(im->mu);
      --im->active;
      auto it = im->perAddress.find(address);
      // Erased at zero, so the map holds present callers, not past ones.
      if (it != im->perAddress.end() && --it->second == 0) im->perAddress.erase(it);
      im->finished.push_back(std::this_thread::get_id());
      // Wakes both Serve, waiting for a free place, and Shutdown, waiting for active to reach 0.
      im->cv.notify_all();
    });
  }
}

// Marks the server as closing, wakes waiting threads and gives running requests up to limit to
// finish. Later calls skip the marking but wait again, so a second one can succeed after a
// time-out.
Error Server::Shutdown(std::chrono::milliseconds limit) {
  auto im = impl_;
  {
    std::lock_guard<std::mutex> lock(im->mu);
    if (!im->closing) {
      im->closing = true;
      im->Wake();
      im->cv.notify_all();
      // While Serve runs it may be polling listenFd without mu, so it closes the descriptor itself
      // on its way out.
      if (!im->serving) im->CloseListener();
    }
  }
  std::unique_lock<std::mutex> lock(im->mu);
  bool drained = im->cv.wait_for(lock, limit, [&] { return im->active == 0; });
  lock.unlock();
  // Requests still running past the limit are told to give up.
  if (im->cancel) im->cancel();
  im->ReapFinished();
  if (!drained) return Error::New("shutdown timed out");
  return {};
}

}  // namespace vesk::http
