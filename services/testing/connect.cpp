/*
 * Opens TLS connections to a daemon, one function for each way to log in. They all start from
 * TLSOptions, add their own credentials and end in Open, which connects and then puts the inbox
 * wrapper and the bus stubs on top. The inbox prefix is picked together with the credentials,
 * because the replies have to arrive where that login may read them. A failed connect returns its
 * error and no BusClient is built.
 */
#include "services/testing/connect.h"

#include <fstream>

namespace vesk::services::testing {

utils::Result<BusClient> Open(const busrpc::ConnectOptions& co, const std::string& inbox) {
  auto nc = busrpc::NatsConn::Connect(co);
  if (!nc.ok()) return nc.error();
  BusClient c;
  c.nc = *nc;
  // The layers are built from the bottom up: the wrapper takes the raw connection, and the stubs
  // take the wrapper rather than `nc`, so that replies to stub calls use the `inbox` prefix.
  c.conn = std::make_shared<tools::CustomInboxPrefixConn>(c.nc, inbox);
  c.api = std::make_unique<api::Client>(c.conn);
  return c;
}

busrpc::ConnectOptions TLSOptions(const Endpoint& at, const std::string& name) {
  busrpc::ConnectOptions co;
  co.url = "nats://localhost:" + std::to_string(at.port);
  co.name = name;
  co.secure = true;
  co.ca_pem = at.ca_pem;
  co.tls_hostname = "localhost";
  co.allow_reconnect = false;
  co.timeout = std::chrono::seconds(10);
  // As the client library's connections publish.
  co.send_asap = true;
  return co;
}

std::string AccountInbox(const std::string& account_id) { return "_INBOX." + account_id + ".in."; }

utils::Result<BusClient> ConnectAnonymous(const Endpoint& at, const std::string& user) {
  auto co = TLSOptions(at, "anonymous-test@3.0");
  co.user = user;
  return Open(co, "_INBOX.anon-" + user + ".in.");
}

utils::Result<BusClient> ConnectWithCertificate(const Endpoint& at, const std::string& account_id,
                                                const std::string& cert_pem, const std::string& key_pem,
                                                const std::string& dir, const std::string& name) {
  auto co = TLSOptions(at, name + "@3.0");
  co.cert_file = dir + "/" + account_id + ".crt";
  co.key_file = dir + "/" + account_id + ".key";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before Open gets their paths. ofstream creates no directories, so dir must exist already.
  std::ofstream(co.cert_file) << cert_pem;
  std::ofstream(co.key_file) << key_pem;
  return Open(co, AccountInbox(account_id));
}

utils::Result<BusClient> ConnectWithPassword(const Endpoint& at, const std::string& account_id,
                                             const std::string& name, const std::string& password) {
  auto co = TLSOptions(at, "password-test@3.0");
  co.user = name;
  co.password = password;
  return Open(co, AccountInbox(account_id));
}

utils::Result<BusClient> ConnectWithSession(const Endpoint& at, const std::string& account_id,
                                            const std::string& token) {
  auto co = TLSOptions(at, "session-test@3.0");
  // The session travels in the token field behind a fixed prefix: token "abc" is sent as
  // "session#abc", with no user, password or certificate set.
  co.token = "session#" + token;
  return Open(co, AccountInbox(account_id));
}

}  // namespace vesk::services::testing
