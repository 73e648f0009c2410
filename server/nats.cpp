// The embedded NATS server of the daemon and the daemon's own connection.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "auth/client_info.h"
#include "auth/vesk_auth.h"
#include "client/api/busrpc/conn.h"
#include "client/tools/keys.h"
#include "client/tools/nats_logger.h"
#include "natsserver/server.h"
#include "server/metrics/nats_metrics.h"
#include "server/server.h"
#include "utils/text.h"
#include "version/version.h"

namespace vesk::server {

using utils::Error;

namespace {

std::string CertPEM(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out = tools::EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return out;
}

// The DNS names and IP addresses of a certificate, each in its order.
void CertHosts(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // An empty name (the certificate command writes one for no hosts)
      // is no address to try.
      const ASN1_STRING* s = n->d.dNSName;
      if (ASN1_STRING_length(s) > 0) {
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      }
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char buf[64] = {};
      int family = ASN1_STRING_length(s) == 16 ? AF_INET6 : AF_INET;
      if (inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf) != nullptr) ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
}

std::string HostPort(const std::string& host, int port) {
  // An IPv6 literal needs brackets, or its colons read as the port's.
  if (host.find(':') != std::string::npos) return "nats://[" + host + "]:" + std::to_string(port);
  return "nats://" + host + ":" + std::to_string(port);
}

}  // namespace

std::string DaemonConnectionName() {
  return "server@" + std::string(auth::kAPIVersionText) + "(veskd@" + std::string(version::Version) + ")";
}

utils::Result<int> Server::getNATSPort() const {
  if (!natsServer || natsServer->port() < 0) return Error::New("undefined endpoint");
  return natsServer->port();
}

std::string Server::NATSUrl() const {
  auto port = getNATSPort();
  return "nats://" + options_.NATSHost + ":" + std::to_string(port.ok() ? *port : options_.NATSPort);
}

std::vector<std::string> Server::CertNATSUrls() const {
  std::vector<std::string> dns, ips, out;
  if (serverCert) CertHosts(serverCert.get(), dns, ips);
  auto port = getNATSPort();
  int p = port.ok() ? *port : options_.NATSPort;
  for (const auto& d : dns) out.push_back(HostPort(d, p));
  for (const auto& ip : ips) out.push_back(HostPort(ip, p));
  return out;
}

utils::Error Server::setupNATS() {
  auto a = std::make_shared<auth::VeskAuth>();
  a->AccountStorage = accountStorage;
  a->PasswordStorage = passwordStorage;
  a->ActorStorage = actorStorage;
  a->SessionStorage = sessionStorage;
  try {
    a->AuthToken = auth::NewAuthToken();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  a->Logger = log;
  a->StartPasswordChecks(options_.PasswordLimits);
  natsAuth = a;

  natsserver::Options o = options_.GnatsdOptions;
  o.host = options_.NATSHost;
  o.port = options_.NATSPort;
  o.tls.cert_pem = CertPEM(serverCert.get());
  auto key = tools::PKeyToPEM(serverKey.get());
  if (!key.ok()) return key.error();
  o.tls.key_pem = *key;
  o.tls.client_ca_pem = CertPEM(clientCA.get());
  if (options_.TLSTimeout > 0) o.tls.timeout_seconds = options_.TLSTimeout;
  o.admission = natsAuth;
  // Clients come in once every service serves: OpenNATS.
  o.clients_wait_for_open = true;
  o.debug = options_.NATSDebug;
  o.trace = options_.NATSTrace;
  std::string err;
  auto s = natsserver::Server::Create(o, &err);
  if (!s) return Error::New(err);
  s->SetLogger(natsLogger, options_.NATSDebug, options_.NATSTrace);
  natsServer = std::move(s);
  return Error();
}

utils::Error Server::waitForNATS() {
  if (!natsServer->ReadyForConnections(std::chrono::seconds(1))) {
    return Error::New("Server still has no listen endpoint");
  }
  log.Info().Msgf("Nats server responding on {}", NATSUrl());
  options_.NATSPort = natsServer->port();
  return Error();
}

utils::Error Server::StartNATS() {
  log.Info().Msg("Starting NATS server");
  if (!natsServer->Start()) {
    Error err = Error::New(natsServer->start_error());
    StopNATS();
    return err;
  }
  if (auto err = waitForNATS()) {
    StopNATS();
    return err;
  }
  // Open connections are checked again when an account changes, here and
  // periodically for the changes made elsewhere.
  natsAuth->Attach(natsServer.get());
  natsAuth->StartRevalidation(options_.RevalidateInterval);
  if (options_.MetricsHTTPPort != 0) natsMetrics = metrics::NatsMetrics::New(*natsServer);

  busrpc::ConnectOptions co;
  co.name = DaemonConnectionName();
  co.token = natsAuth->AuthToken;
  co.secure = true;
  co.ca_pem = CertPEM(rootCA.get());
  co.allow_reconnect = false;
  co.max_reconnect = 0;
  // The daemon's calls and replies wait for no batching timer: measured in
  // turns, the road went faster with it at 1, 8 and 32 emitters.
  co.send_asap = true;
  logger::BaseLogger l = log;
  co.on_error = [l](const std::string& subject, const std::string& error) {
    if (!subject.empty()) {
      l.Error().Msgf("Error on sub {}: {}", subject, error);
    } else {
      l.Error().Msgf("Error {}", error);
    }
  };
  std::vector<std::string> failures;
  std::vector<std::string> dns, ips;
  CertHosts(serverCert.get(), dns, ips);
  auto attempt = [&](const std::string& url, const std::string& host) -> bool {
    co.url = url;
    // The token opens everything: the server must prove it is ours by a
    // certificate of our authority carrying this host name.
    co.tls_hostname = host;
    auto c = busrpc::NatsConn::Connect(co);
    if (c.ok()) {
      natsConn = *c;
      return true;
    }
    failures.push_back(c.error().message());
    return false;
  };
  // Through the start-up port: the client port opens only once the
  // services are up.
  int port = natsServer->startup_port();
  for (const auto& d : dns) {
    if (attempt(HostPort(d, port), d)) return Error();
  }
  for (const auto& ip : ips) {
    if (attempt(HostPort(ip, port), ip)) return Error();
  }
  // The local address need not be one of the certificate's names; the
  // certificate must still carry one, checked in place of the address.
  if (!dns.empty()) {
    if (attempt(HostPort(options_.NATSHost, port), dns.front())) return Error();
  } else {
    failures.push_back("the server certificate names no host to check " + NATSUrl() + " against");
  }
  StopNATS();
  return Error::New("could not connect to the NATS server: " + utils::FormatList(failures));
}

utils::Error Server::OpenNATS() {
  if (!natsServer) return Error();
  if (!natsServer->OpenForClients()) return Error::New(natsServer->start_error());
  log.Info().Msgf("Nats server open to clients on {}", NATSUrl());
  return Error();
}

void Server::StopNATS() {
  if (natsMetrics) {
    natsMetrics->Close();
    natsMetrics.reset();
  }
  if (natsConn) {
    natsConn->Close();
    natsConn.reset();
  }
  if (natsAuth) {
    natsAuth->StopRevalidation();
    natsAuth->StopPasswordChecks();
    natsAuth->Attach(nullptr);
  }
  if (natsServer) {
    natsServer->Shutdown();
    natsServer.reset();
  }
}

}  // namespace vesk::server
