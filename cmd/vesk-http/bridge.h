#pragma once
// The web-socket bridge on "/__raw__": a browser speaks the NATS protocol
// over a web-socket, the bridge speaks it to the daemon's NATS server over
// TLS with the gateway's certificate. Since that certificate lets a
// connection act for the gateway (or, with a certificate as token, for
// any account), the browser's CONNECT is admitted only when it carries a
// secret, and a later CONNECT ends the connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::http::cmd {

struct BridgeOptions {
  std::string nats_url;  // "nats://host:port"; other forms are used as they are
  std::string certificate;                // DER: the gateway's client certificate
  std::shared_ptr<EVP_PKEY> private_key;  // its key
  std::vector<std::string> root_cas;      // DER: what the daemon's certificate must chain to
  bool trace = false;
  logger::Logger log;
};

class Bridge {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  static vesk::utils::Result<std::shared_ptr<Bridge>> New(BridgeOptions opts);
  ~Bridge();

  // Upgrades the connection of the request and copies until either side
  // closes or stop is done; blocks the calling thread. Failures end only
  // this connection; they are printed on standard output ("[ERROR] ...").
  void Serve(boost::asio::ip::tcp::socket socket, const Request& req, const vesk::utils::Context& stop);

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }

 private:
  struct Impl;
  Bridge() = default;
  std::unique_ptr<Impl> impl_;
  std::string host_, port_;
};

// The credentials rule of the bridge for a CONNECT's JSON object: empty
// when admitted, else why not (never repeating a credential).
std::string CheckConnectCredentials(std::string_view json_object);

// The CONNECT line sent on to NATS for the browser's options: "jwt" and
// "sig" removed, compact JSON, the other keys in their order.
std::string RewriteConnect(std::string_view json_object);

// Follows the commands a browser sends after its CONNECT, so that message
// payloads (PUB and HPUB sizes) are never read as commands: Feed is false
// once a CONNECT or a line that cannot be followed shows up.
class CommandScanner {
 public:
  bool Feed(std::string_view data);

 private:
  bool Line(const std::string& line);
  std::string line_;
  uint64_t skip_ = 0;  // payload bytes and their line end still to pass
  bool failed_ = false;
};

// The length of the longest prefix of data that does not end inside a
// UTF-8 sequence (text messages of a web-socket must be whole characters).
size_t CompleteUTF8(std::string_view data);

}  // namespace vesk::http::cmd
