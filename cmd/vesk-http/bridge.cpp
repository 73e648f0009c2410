#include "cmd/vesk-http/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cctype>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vesk::http::cmd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using vesk::utils::Error;
using vesk::utils::Result;

namespace {

const std::string kAuthViolation = "-ERR 'Authorization Violation'\r\n";
// The browser has this long to send its CONNECT.
constexpr auto kHookTime = std::chrono::seconds(10);
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kMaxMessage = 64u << 20;

// A word of the browser's input for an error text: short, and printable,
// so that no credential and no control character reaches the output.
std::string Shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 32)) out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  if (s.size() > 32) out += "...";
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A token that names no secret: for the gateway's certificate, "gateway"
// is the gateway itself and a certificate names its account.
bool SecretToken(std::string_view t) {
  if (t.empty() || t == "gateway" || t.rfind("-----BEGIN", 0) == 0) return false;
  for (unsigned char c : t) {
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// True when the query has exactly one "mode" and it is "binary".
bool BinaryMode(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  int count = 0;
  bool binary = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "mode") {
      ++count;
      binary = value == "binary";
    }
  }
  return count == 1 && binary;
}

class HookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string CheckConnectCredentials(std::string_view json_object) {
  auto j = nlohmann::json::parse(json_object, nullptr, false);
  if (!j.is_object()) return "could not unmarshal: not a JSON object";
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto it = j.find("auth_token"); it != j.end() && it->is_string()) {
    const std::string token = it->get<std::string>();
    if (token.find(':') != std::string::npos) return "a ':' is forbidden in the auth token";
    if (SecretToken(token)) return {};
    if (!token.empty()) return "invalid auth token";
  }
  if (!text("user").empty() && !text("pass").empty()) return {};
  return "a CONNECT needs credentials: a user and a password, or a token";
}

std::string RewriteConnect(std::string_view json_object) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_object, nullptr, false);
  if (!j.is_object()) return {};
  j.erase("jwt");
  j.erase("sig");
  return "CONNECT " + j.dump() + "\r\n";
}

bool CommandScanner::Feed(std::string_view data) {
  while (!failed_ && !data.empty()) {
    if (skip_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, data.size()));
      skip_ -= n;
      data.remove_prefix(n);
      continue;
    }
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(data);
      if (line_.size() > kMaxLine) failed_ = true;
      break;
    }
    line_.append(data.substr(0, nl + 1));
    data.remove_prefix(nl + 1);
    std::string line;
    line.swap(line_);
    if (!Line(line)) failed_ = true;
  }
  return !failed_;
}

bool CommandScanner::Line(const std::string& line) {
  std::vector<std::string_view> words;
  std::string_view rest(line);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (words.empty()) return true;
  const std::string op = Upper(words[0]);
  if (op == "CONNECT") return false;
  if (op != "PUB" && op != "HPUB") return true;
  // PUB subject [reply] size; HPUB subject [reply] header-size total-size
  if (words.size() < (op == "PUB" ? 3u : 4u)) return false;
  uint64_t size = 0;
  std::string_view n = words.back();
  if (n.empty() || n.size() > 12) return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  skip_ = size + 2;  // the payload and its "\r\n"
  return true;
}

size_t CompleteUTF8(std::string_view data) {
  // Look back over at most three continuation bytes for a lead byte.
  size_t n = data.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation
    size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return back < need ? n - back : n;
  }
  return n;
}

struct Bridge::Impl {
  BridgeOptions opts;
  net::ssl::context ssl{net::ssl::context::tls_client};
};

Bridge::~Bridge() = default;

Result<std::shared_ptr<Bridge>> Bridge::New(BridgeOptions opts) {
  std::shared_ptr<Bridge> b(new Bridge());
  b->impl_ = std::make_unique<Impl>();
  Impl& im = *b->impl_;
  std::string addr = opts.nats_url;
  if (addr.rfind("nats://", 0) == 0) addr = addr.substr(7);
  if (size_t slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  if (size_t at = addr.rfind('@'); at != std::string::npos) addr = addr.substr(at + 1);
  size_t colon = addr.rfind(':');
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return Error::New("invalid NATS address: " + addr);
    b->host_ = addr.substr(1, close - 1);
    b->port_ = close + 1 < addr.size() && addr[close + 1] == ':' ? addr.substr(close + 2) : "4222";
  } else if (colon != std::string::npos) {
    b->host_ = addr.substr(0, colon);
    b->port_ = addr.substr(colon + 1);
  } else {
    b->host_ = addr;
    b->port_ = "4222";
  }
  if (b->host_.empty()) return Error::New("invalid NATS address: " + opts.nats_url);

  SSL_CTX* ctx = im.ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!opts.certificate.empty()) {
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(opts.certificate.size()),
                                     reinterpret_cast<const unsigned char*>(opts.certificate.data())) != 1) {
      return Error::New("websocket bridge: cannot use the gateway's certificate");
    }
    if (!opts.private_key || SSL_CTX_use_PrivateKey(ctx, opts.private_key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return Error::New("websocket bridge: cannot use the gateway's private key");
    }
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : opts.root_cas) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return Error::New("websocket bridge: cannot parse a root certificate");
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  im.ssl.set_verify_mode(net::ssl::verify_peer);
  im.opts = std::move(opts);
  return b;
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::io_context& ioc, tcp::socket ws_socket, net::ssl::context& ssl, const Bridge& bridge,
          const BridgeOptions& opts, bool binary)
      : ioc_(ioc),
        ws_(std::move(ws_socket)),
        nats_(ioc, ssl),
        hook_timer_(ioc),
        bridge_(bridge),
        opts_(opts),
        binary_(binary) {}

  void Start(const Bridge::Request& req) {
    auto self = shared_from_this();
    net::co_spawn(ioc_, self->Run(req), [self](std::exception_ptr e) {
      if (e) self->Failed(e);
    });
  }

  // From any thread.
  void Abort() {
    net::post(ioc_, [self = shared_from_this()] { self->CloseAll(); });
  }

 private:
  net::awaitable<void> Run(Bridge::Request req) {
    ws_.read_message_max(kMaxMessage);
    co_await ws_.async_accept(req, net::use_awaitable);
    ws_.binary(binary_);

    hook_timer_.expires_after(kHookTime);
    hook_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->hooked_) {
        self->Report("no CONNECT from the browser in time");
        self->CloseAll();
      }
    });

    tcp::resolver resolver(ioc_);
    auto endpoints = co_await resolver.async_resolve(bridge_.Host(), bridge_.Port(), net::use_awaitable);
    co_await net::async_connect(nats_.next_layer(), endpoints, net::use_awaitable);
    std::string in;
    size_t n = co_await net::async_read_until(nats_.next_layer(), net::dynamic_buffer(in, kMaxLine), "\r\n",
                                              net::use_awaitable);
    std::string info = in.substr(0, n);
    if (info.rfind("INFO ", 0) != 0) throw HookError("the NATS server did not start with INFO");
    // The server waits for TLS before it says anything more.
    if (in.size() > n) throw HookError("the NATS server sent more than INFO before TLS");

    SSL* ssl = nats_.native_handle();
    boost::system::error_code ec;
    // Server names are for host names only.
    (void)net::ip::make_address(bridge_.Host(), ec);
    if (ec) SSL_set_tlsext_host_name(ssl, bridge_.Host().c_str());
    nats_.set_verify_callback(net::ssl::host_name_verification(bridge_.Host()));
    co_await nats_.async_handshake(net::ssl::stream_base::client, net::use_awaitable);

    co_await Hook(info);
    hooked_ = true;
    hook_timer_.cancel();

    auto self = shared_from_this();
    net::co_spawn(ioc_, self->NatsToBrowser(), [self](std::exception_ptr e) { self->Ended(e, false); });
    net::co_spawn(ioc_, self->BrowserToNats(), [self](std::exception_ptr e) { self->Ended(e, true); });
  }

  net::awaitable<void> Hook(const std::string& info) {
    co_await ws_.async_write(net::buffer(info), net::use_awaitable);
    beast::flat_buffer buf;
    co_await ws_.async_read(buf, net::use_awaitable);
    std::string msg = beast::buffers_to_string(buf.data());
    // The CONNECT line; what a client sends after it in the same message
    // (often its first PING) goes on to NATS after it.
    size_t end = msg.find("\r\n");
    std::string first = end == std::string::npos ? msg : msg.substr(0, end + 2);
    std::string after = end == std::string::npos ? std::string() : msg.substr(end + 2);
    size_t blank = first.find(' ');
    if (blank == std::string::npos) throw HookError(fmt::format("invalid command: '{}'", Shown(first)));
    std::string verb = first.substr(0, blank), rest = first.substr(blank + 1);
    if (verb == "CONNECT") {
      if (rest.size() < 2 || rest.compare(rest.size() - 2, 2, "\r\n") != 0) {
        co_await Refuse();
        throw HookError("could not unmarshal: the CONNECT line has no line end");
      }
      rest.resize(rest.size() - 2);
      std::string line = RewriteConnect(rest);
      if (line.empty()) {
        co_await Refuse();
        throw HookError("could not unmarshal: the CONNECT options are no JSON object");
      }
      if (std::string why = CheckConnectCredentials(rest); !why.empty()) {
        co_await Refuse();
        throw HookError("connection refused: " + why);
      }
      if (!scanner_.Feed(after)) {
        co_await Refuse();
        throw HookError("connection refused: a second CONNECT");
      }
      line += after;
      co_await net::async_write(nats_, net::buffer(line), net::use_awaitable);
      Trace("browser -> nats", line.size());
      co_return;
    }
    if (verb == "-ERR") {
      boost::system::error_code wec;
      co_await ws_.async_write(net::buffer(msg), net::redirect_error(net::use_awaitable, wec));
      if (wec) opts_.log.Error().Msgf("error writing to the websocket: {}", wec.message());
      throw HookError(fmt::format("server returned an error: {}", Shown(msg)));
    }
    throw HookError(fmt::format("invalid command. Expected 'CONNECT', got: {}", Shown(verb)));
  }

  net::awaitable<void> Refuse() {
    boost::system::error_code ec;
    co_await ws_.async_write(net::buffer(kAuthViolation), net::redirect_error(net::use_awaitable, ec));
    co_await ws_.async_close(websocket::close_code::policy_error, net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<void> NatsToBrowser() {
    std::vector<char> buf(64 * 1024);
    std::string pending;
    for (;;) {
      size_t n = co_await nats_.async_read_some(net::buffer(buf), net::use_awaitable);
      pending.append(buf.data(), n);
      size_t whole = binary_ ? pending.size() : CompleteUTF8(pending);
      if (whole == 0) continue;
      co_await ws_.async_write(net::buffer(pending.data(), whole), net::use_awaitable);
      Trace("nats -> browser", whole);
      pending.erase(0, whole);
    }
  }

  net::awaitable<void> BrowserToNats() {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      size_t n = co_await ws_.async_read(buf, net::use_awaitable);
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.data().size());
      if (!scanner_.Feed(data)) {
        refused_ = true;
        co_return;
      }
      co_await net::async_write(nats_, buf.data(), net::use_awaitable);
      Trace("browser -> nats", n);
    }
  }

  // One copying direction ended: the other is stopped; a browser refused
  // for a later CONNECT is told so once NATS is gone.
  void Ended(std::exception_ptr e, bool browser_side) {
    if (e && !closing_) Failed(e);
    if (++ended_ == 1) {
      boost::system::error_code ec;
      nats_.next_layer().close(ec);
      if (!refused_) ws_.next_layer().close(ec);
      return;
    }
    if (refused_) {
      Report("connection refused: a second CONNECT");
      net::co_spawn(ioc_, [self = shared_from_this()]() -> net::awaitable<void> { co_await self->Refuse(); },
                    net::detached);
    }
  }

  void Failed(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const HookError& err) {
      Report(err.what());
    } catch (const boost::system::system_error& err) {
      const auto& code = err.code();
      if (closing_ || code == websocket::error::closed || code == net::error::eof ||
          code == net::error::operation_aborted || code == net::ssl::error::stream_truncated ||
          code == net::error::connection_reset) {
        return;
      }
      Report(code.message());
    } catch (const std::exception& err) {
      Report(err.what());
    }
    CloseAll();
  }

  void CloseAll() {
    closing_ = true;
    boost::system::error_code ec;
    hook_timer_.cancel();
    nats_.next_layer().close(ec);
    ws_.next_layer().close(ec);
  }

  void Report(const std::string& what) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::cout << "[ERROR] " << what << std::endl;
  }

  void Trace(const char* dir, size_t n) {
    if (opts_.trace) opts_.log.Trace().Msgf("websocket bridge: {} {} bytes", dir, n);
  }

  net::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
  net::ssl::stream<tcp::socket> nats_;
  net::steady_timer hook_timer_;
  const Bridge& bridge_;
  const BridgeOptions& opts_;
  const bool binary_;
  CommandScanner scanner_;
  bool hooked_ = false;
  bool refused_ = false;
  bool closing_ = false;
  int ended_ = 0;
};

}  // namespace

void Bridge::Serve(tcp::socket socket, const Request& req, const vesk::utils::Context& stop) {
  net::io_context ioc(1);
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  int fd = socket.release(ec);
  if (ec) return;
  tcp::socket own(ioc);
  own.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<Session>(ioc, std::move(own), impl_->ssl, *this, impl_->opts,
                                           BinaryMode(std::string_view(req.target().data(), req.target().size())));
  // The stop may come from another thread while this one leaves: it only
  // reaches the session while the I/O context is still there.
  struct Live {
    std::mutex mu;
    bool running = true;
  };
  auto live = std::make_shared<Live>();
  uint64_t id = stop.OnDone([session, live] {
    std::lock_guard lk(live->mu);
    if (live->running) session->Abort();
  });
  session->Start(req);
  ioc.run();
  stop.RemoveOnDone(id);
  std::lock_guard lk(live->mu);
  live->running = false;
}

}  // namespace vesk::http::cmd
