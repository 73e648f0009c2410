#pragma once
// Client admission: the embedding program decides, after CONNECT, whether a
// client may stay and under which subject allow lists. Decisions run on a
// small pool of their own threads, never on the I/O threads, because they
// may wait on a database.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::natsserver {

// One certificate of a verified client chain.
struct PeerCertificate {
  std::string der;
  std::string pem;  // "CERTIFICATE", 64-column base64, trailing newline
  std::string subject;  // one-line distinguished name, for logs
};

struct TlsState {
  std::string version;  // "TLSv1.3"
  std::string cipher;
  // Chains that verified against the client CAs, leaf first; empty when
  // the client presented no certificate.
  std::vector<std::vector<PeerCertificate>> verified_chains;
};

// What the server knows of a client when it asks for a decision.
struct AdmissionRequest {
  uint64_t cid = 0;
  std::string name;
  std::string user;
  std::string pass;
  std::string auth_token;
  std::shared_ptr<const TlsState> tls;  // null on a plain connection
  std::string remote;                   // "ip:port", "[ip6]:port"
  // True once the client has gone (hung up, timed out): a decision that
  // waits may then be dropped. Null: never.
  std::function<bool()> gone;
};

// Subjects a connection may publish to and subscribe to; "*" and ">" as in
// subscriptions.
struct Permissions {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
};

struct AdmissionDecision {
  enum class Kind { kRefuse, kUnrestricted, kAccount };
  Kind kind = Kind::kRefuse;
  std::string account;
  Permissions permissions;

  static AdmissionDecision Refuse() { return {}; }
  static AdmissionDecision Unrestricted() { return {Kind::kUnrestricted, {}, {}}; }
  static AdmissionDecision Account(std::string name, Permissions perms) {
    return {Kind::kAccount, std::move(name), std::move(perms)};
  }
};

// Called from several pool threads at once. An exception counts as a
// refusal; it never reaches the I/O threads.
class Admission {
 public:
  using Decided = std::function<void(AdmissionDecision)>;

  virtual ~Admission() = default;
  virtual AdmissionDecision Check(const AdmissionRequest& request) = 0;
  // Decides now or later: `done` is called once, from any thread. A
  // decision that waits (on threads of its own) frees the pool's thread
  // for the next client. The default decides now with Check.
  virtual void CheckAsync(const AdmissionRequest& request, Decided done) { done(Check(request)); }
};

}  // namespace vesk::natsserver
