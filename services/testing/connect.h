#pragma once
// Clients of a running daemon over TLS, as the client programs connect:
// anonymous (registration only), with the certificate an accepted account
// was issued, or with a session token; with the bus stubs over the
// connection, replies on the inboxes admission lets the client read.
#include <memory>
#include <string>

#include "client/api/busrpc/conn.h"
#include "client/api/services/client.h"
#include "client/tools/inbox_conn.h"
#include "utils/error.h"

namespace vesk::services::testing {

// Where a client connects: the daemon's NATS port and the server CA that
// its certificate must chain to.
struct Endpoint {
  int port = 0;
  std::string ca_pem;
};

// The connection wrapped so that its reply inboxes fall under its prefix,
// and the bus stubs over it.
struct BusClient {
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<vesk::tools::CustomInboxPrefixConn> conn;
  std::unique_ptr<api::Client> api;
};

// TLS to the endpoint as the connection "name" (no reconnect), the
// server's certificate checked against its CA for "localhost".
busrpc::ConnectOptions TLSOptions(const Endpoint& at, const std::string& name);

// "_INBOX.<account uuid>.in.": where admission lets an account read replies.
std::string AccountInbox(const std::string& account_id);

// Any options; replies under `inbox`.
utils::Result<BusClient> Open(const busrpc::ConnectOptions& co, const std::string& inbox);

// "u1" with no password and no certificate: may only register, replies
// under "_INBOX.anon-u1.in.".
utils::Result<BusClient> ConnectAnonymous(const Endpoint& at, const std::string& user);
// With the account's certificate and key (written under dir) as
// "<name>@3.0"; replies under the account's inbox.
utils::Result<BusClient> ConnectWithCertificate(const Endpoint& at, const std::string& account_id,
                                                const std::string& cert_pem, const std::string& key_pem,
                                                const std::string& dir, const std::string& name = "cert-test");
// With the account's name and password; replies under the account's inbox.
utils::Result<BusClient> ConnectWithPassword(const Endpoint& at, const std::string& account_id,
                                             const std::string& name, const std::string& password);
// With a session token of the account.
utils::Result<BusClient> ConnectWithSession(const Endpoint& at, const std::string& account_id,
                                            const std::string& token);

}  // namespace vesk::services::testing
