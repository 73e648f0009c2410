#pragma once
// Settings of one embedded NATS server. Defaults follow the standard server,
// except the listening host, which stays on loopback unless told otherwise.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::natsserver {

inline constexpr int kDefaultPort = 4222;
// A 768000-byte fragment with its framing fits comfortably.
inline constexpr int64_t kDefaultMaxPayload = 1024 * 1024;
// Room for a CONNECT whose token is a whole PEM certificate.
inline constexpr int kDefaultMaxControlLine = 64 * 1024;
inline constexpr int64_t kDefaultMaxPending = 64 * 1024 * 1024;

class Admission;

// TLS for clients and for the HTTPS monitoring port. Each item is given as
// PEM text or as a file holding it; the text wins when both are set.
struct TlsOptions {
  std::string cert_pem, cert_file;  // server certificate chain, leaf first
  std::string key_pem, key_file;    // its private key
  // Client certificates are requested, and verified when presented,
  // against these CAs; empty: none are requested.
  std::string client_ca_pem, client_ca_file;
  double timeout_seconds = 4;  // handshake time-out

  bool enabled() const { return !cert_pem.empty() || !cert_file.empty(); }
};

struct Options {
  std::string server_name;  // empty: the server id
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 picks a free port, readable after start
  int64_t max_payload = kDefaultMaxPayload;
  int max_control_line = kDefaultMaxControlLine;
  int64_t max_pending = kDefaultMaxPending;  // per client, then slow consumer
  int max_connections = 64 * 1024;
  // Per connection; 0: no limit. Connections admitted without restriction
  // are not held to it.
  int max_subscriptions = 0;
  // Connections admitted for this account (the embedding program's
  // anonymous clients) are held to the limits below; empty: no such account.
  std::string anonymous_account;
  int anonymous_max_subscriptions = 0;              // per connection; 0: max_subscriptions
  int max_anonymous_connections = 0;                // in all; 0: no limit
  int max_anonymous_connections_per_address = 0;    // from one IP address; 0: no limit
  std::chrono::milliseconds write_deadline{10000};
  std::chrono::milliseconds ping_interval{120000};
  int max_pings_out = 2;
  int io_threads = 0;  // 0: one per core, at most 4
  bool debug = false;
  bool trace = false;

  // With a certificate set, every client must upgrade to TLS after INFO.
  TlsOptions tls;

  // Start binds the client port but takes no connection on it until
  // OpenForClients: a client meanwhile is refused as by a server that is
  // down. The embedding program's own connection comes in through a port
  // of its own on the same host (startup_port), which admits only
  // unrestricted decisions and closes when the client port opens.
  bool clients_wait_for_open = false;

  // Decides on every client after CONNECT; null admits everyone.
  std::shared_ptr<Admission> admission;
  int admission_threads = 16;  // decisions made at once
  // Decisions waiting for a thread; a client beyond them is refused.
  int max_pending_admissions = 1024;
  // From the end of the TLS handshake (or the connection) to the decision.
  std::chrono::milliseconds admission_timeout{2000};

  // Subjects whose next token is a credential (an API key in a whoami
  // request): log lines show "<redacted>" in its place.
  std::vector<std::string> masked_subject_prefixes = {"vesk.default.client.whoami."};

  // Monitoring pages; a port of 0 leaves that listener off. HTTPS uses the
  // certificate of `tls`. An empty host means loopback; a negative port
  // picks a free one.
  std::string http_host;
  int http_port = 0;
  int https_port = 0;
};

}  // namespace vesk::natsserver
