#pragma once
// The account's TLS material and where changes to it are written back: the
// place each piece was read from (a file of its own, the account's
// certificate file, or nowhere when it was given inline or by a flag).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "client/logger/logger.h"
#include "config/config.h"
#include "utils/error.h"

namespace vesk::client {

// Shared so that copies of the options share one key.
using PKey = std::shared_ptr<EVP_PKEY>;
// Takes ownership of key (which may be null).
PKey AdoptPKey(EVP_PKEY* key);

class TLSOptionsSaver {
 public:
  virtual ~TLSOptionsSaver() = default;
  virtual vesk::utils::Error SetCSR(std::string_view der) = 0;
  virtual vesk::utils::Error SetCertificate(std::string_view der) = 0;
  virtual vesk::utils::Error SetPrivKey(const EVP_PKEY* key) = 0;
  virtual vesk::utils::Error SetRootCAs(const std::vector<std::string>& ders) = 0;
};

struct TLSOptions {
  PKey PubKey;  // the public half of PrivKey (kept by SetPrivKey only)
  PKey PrivKey;
  std::string Certificate;  // DER
  std::string CSR;          // DER
  std::vector<std::string> RootCAs;  // DER
  std::shared_ptr<TLSOptionsSaver> TLSSaver;
  // Where RootCAs were read from, for the errors that name it.
  std::string RootCAOrigin;

  // Each replaces the field, then hands the value to the saver when there
  // is one and returns its error (the value in memory stays replaced).
  vesk::utils::Error SetPrivKey(PKey key);
  vesk::utils::Error SetCertificate(std::string der);
  vesk::utils::Error SetCSR(std::string der);
  vesk::utils::Error SetRootCAs(std::vector<std::string> ders);
};

// Turns each value into PEM text and passes it to set under its
// configuration key; a missing value is the empty text.
class TLSKeyValueSaver final : public TLSOptionsSaver {
 public:
  using SetFunc = std::function<vesk::utils::Error(const std::string& key, const std::string& value)>;
  explicit TLSKeyValueSaver(SetFunc set) : set_(std::move(set)) {}
  vesk::utils::Error SetCSR(std::string_view der) override;
  vesk::utils::Error SetCertificate(std::string_view der) override;
  vesk::utils::Error SetPrivKey(const EVP_PKEY* key) override;
  vesk::utils::Error SetRootCAs(const std::vector<std::string>& ders) override;

 private:
  SetFunc set_;
};

// Where the configuration of config_file looks for a TLS entry (key, e.g.
// "tls.certificate"), in the words of an error: its own file, or the
// account's certificate file and the key in it.
std::string TLSEntryLocation(const config::Config& cfg, const std::string& config_file, const std::string& key);

// The four keys, in loading order.
extern const char* const kTLSKeys[4];

// Writes a changed key back where it came from: sources maps each key to
// "file:<path>", "readonly" or "certfile"; certfile is the certificate
// file's path (empty with "tls.certdir").
class TLSOptionsFileSaver {
 public:
  TLSOptionsFileSaver(std::map<std::string, std::string> sources, std::string certfile)
      : sources_(std::move(sources)), certfile_(std::move(certfile)) {}
  vesk::utils::Error operator()(const std::string& key, const std::string& value) const;
  const std::map<std::string, std::string>& Sources() const { return sources_; }
  const std::string& CertFile() const { return certfile_; }

 private:
  std::map<std::string, std::string> sources_;
  std::string certfile_;
};

// Finds the account's TLS material (inline, "-file" keys, "tls.certdir",
// the certificate file), sets the four keys in cfg, and returns the saver
// that writes changes back to their places. Runs before COptionsFromConfig.
vesk::utils::Result<std::shared_ptr<TLSOptionsSaver>> LoadTLSOptionFiles(config::Config& cfg,
                                                                   const std::string& config_file,
                                                                   const logger::Logger& log);

// Puts the key, signing request, certificate and server CA of before back
// through its saver, writing only what differs from now: a renewal the
// daemon did not take must leave a client that still connects. Returns the
// first failure; the others are still tried.
vesk::utils::Error RestoreTLSMaterial(const TLSOptions& before, const TLSOptions& now);

// The steps, for the tests.
void setDefaultTLSEntryFile(config::Config& cfg, const std::string& key, const std::string& path);
vesk::utils::Error loadTLSEntry(config::Config& cfg, const std::string& key, const logger::Logger& log);
std::string getTLSEntrySource(const config::Config& cfg, const std::string& key);

}  // namespace vesk::client
