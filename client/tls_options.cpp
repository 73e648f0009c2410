/*
 * Finds a client's key, certificate, signing request and root certificates, and writes changed
 * ones back where they belong. LoadTLSOptionFiles copies the texts into the configuration and
 * notes a source for each entry: a file of its own, the shared certificate file, or the main
 * configuration, which is read-only here. The saver it returns keeps these sources. The TLSOptions
 * setters change the value in memory, then pass it to the saver, which encodes it as PEM and
 * stores it by source.
 */
#include "client/tls_options.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include <openssl/x509.h>

#include "client/tools/keys.h"
#include "client/tools/openssl.h"
#include "utils/file.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

const char* const kTLSKeys[4] = {"tls.private-key", "tls.certificate", "tls.csr", "tls.rootca"};

// Takes over the caller's reference, which is released with EVP_PKEY_free; the caller must not
// free the key itself.
PKey AdoptPKey(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

namespace {

// The public half of a key, as a key of its own.
PKey PublicHalf(const EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  unsigned char* der = nullptr;
  // As der is null, OpenSSL allocates the buffer, which has to be freed below.
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
  if (n <= 0) return nullptr;
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der still points at the start
  // for the free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  return AdoptPKey(pub);
}

// Works on the text alone: "/a/./b/../c" becomes "/a/c" without looking at the disk or following
// links.
std::string Clean(const std::filesystem::path& p) { return p.lexically_normal().string(); }

// An absolute p ignores the base: with base "/etc/v", "k/a.key" gives "/etc/v/k/a.key", while
// "/k/a.key" stays as it is.
std::string JoinClean(const std::string& base, const std::string& p) {
  if (!p.empty() && p.front() == '/') return Clean(p);
  return Clean(std::filesystem::path(base) / p);
}

// The file's content, or none when nothing is there.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    // A missing file is a success without a value, which callers treat as "not made yet". An empty
    // file is different: it gives an empty text.
    if (e == ENOENT) return std::optional<std::string>();
    return Error::New(fmt::format("open {}: {}", path, std::strerror(e != 0 ? e : EIO)));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(EIO)));
  return std::optional<std::string>(s.str());
}

// An entry set to an empty text counts as not set, so saving an empty text amounts to removing the
// entry.
bool HasValue(const config::Config& cfg, const std::string& key) { return !cfg.GetString(key).empty(); }

// The certificate file as a YAML map in its written order; every value
// must be a text. Empty content is an empty map.
Result<YAML::Node> ParseCertFile(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error::New(e.msg);
  }
  // Content that is empty or holds just comments parses as null.
  if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return Error::New("not a map of texts");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) return Error::New("a key is not a text");
    // A key with nothing after its colon is null; it is accepted and later read as an empty text.
    if (!kv.second.IsScalar() && !kv.second.IsNull()) {
      return Error::New(fmt::format("the value of '{}' is not a text", kv.first.Scalar()));
    }
  }
  return root;
}

std::string EmitCertFile(const YAML::Node& root) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& kv : root) {
    out << YAML::Key << kv.first.Scalar() << YAML::Value;
    const std::string v = kv.second.IsScalar() ? kv.second.Scalar() : std::string();
    // PEM texts stay readable as literal blocks.
    if (v.find('\n') != std::string::npos) {
      out << YAML::Literal << v;
    } else {
      out << v;
    }
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Reads the whole file, changes one entry and writes everything back, so the other entries survive
// but YAML comments do not. A file that cannot be parsed is left untouched and gives an error.
// Mode 0600 is needed because the file may hold the private key.
Error SaveToCertFile(const std::string& path, const std::string& key, const std::string& value) {
  auto text = ReadIfExists(path);
  if (!text.ok()) return text.error();
  YAML::Node root(YAML::NodeType::Map);
  if (text.value()) {
    auto parsed = ParseCertFile(**text);
    if (!parsed.ok()) return Error::New(fmt::format("Could not parse '{}': {}", path, parsed.error().message()));
    root = parsed.value();
  }
  // Assigning an existing key keeps its place; a new one goes last.
  root[key] = value;
  return vesk::utils::WriteFileAtomic(path, EmitCertFile(root), 0600);
}

Error SaveToFile(const std::string& path, const std::string& value) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::New(fmt::format("stat {}: {}", dir, std::strerror(errno)));
    std::error_code ec;
    // Made one level at a time so that each new level gets 0700.
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(dir)) {
      made /= part;
      // Levels that exist already give EEXIST and keep their mode: for "/a/b/c" with "/a" present,
      // just "/a/b" and "/a/b/c" are made.
      if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::New(fmt::format("mkdir {}: {}", made.string(), std::strerror(errno)));
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::New(fmt::format("certdir '{}' is not a directory", dir));
  }
  return vesk::utils::WriteFileAtomic(path, value, 0600);
}

}  // namespace

// The public half is derived anew, so the two cannot disagree; a null key clears both. If saving
// fails, the new key stays in memory and the error is returned, as in the setters below.
// RestoreTLSMaterial can put the stored entries back.
Error TLSOptions::SetPrivKey(PKey key) {
  PrivKey = std::move(key);
  PubKey = PublicHalf(PrivKey.get());
  if (TLSSaver) return TLSSaver->SetPrivKey(PrivKey.get());
  return {};
}

Error TLSOptions::SetCertificate(std::string der) {
  Certificate = std::move(der);
  if (TLSSaver) return TLSSaver->SetCertificate(Certificate);
  return {};
}

Error TLSOptions::SetCSR(std::string der) {
  CSR = std::move(der);
  if (TLSSaver) return TLSSaver->SetCSR(CSR);
  return {};
}

Error TLSOptions::SetRootCAs(std::vector<std::string> ders) {
  RootCAs = std::move(ders);
  if (TLSSaver) return TLSSaver->SetRootCAs(RootCAs);
  return {};
}

// Takes DER and stores PEM. Empty input stores an empty text instead of a PEM block without
// content, so the entry reads as not set on the next load.
Error TLSKeyValueSaver::SetCSR(std::string_view der) {
  return set_("tls.csr", der.empty() ? std::string() : tools::EncodePEM("CERTIFICATE REQUEST", der));
}

Error TLSKeyValueSaver::SetCertificate(std::string_view der) {
  return set_("tls.certificate", der.empty() ? std::string() : tools::EncodePEM("CERTIFICATE", der));
}

Error TLSKeyValueSaver::SetPrivKey(const EVP_PKEY* key) {
  if (key == nullptr) return set_("tls.private-key", "");
  auto pem = tools::PKeyToPEM(key);
  if (!pem.ok()) return pem.error();
  return set_("tls.private-key", pem.value());
}

// The certificates are joined into one text of consecutive PEM blocks, in the given order; an
// empty list stores an empty text.
Error TLSKeyValueSaver::SetRootCAs(const std::vector<std::string>& ders) {
  std::string pem;
  for (const auto& der : ders) pem += tools::EncodePEM("CERTIFICATE", der);
  return set_("tls.rootca", pem);
}

// Picks the destination by the source noted at load time. A value written in the main
// configuration is refused, since this saver does not edit that file.
Error TLSOptionsFileSaver::operator()(const std::string& key, const std::string& value) const {
  auto it = sources_.find(key);
  if (it == sources_.end()) return Error::New(fmt::format("Unknown configuration entry: '{}'", key));
  const std::string& source = it->second;
  if (source == "certfile") return SaveToCertFile(certfile_, key, value);
  if (source == "readonly") {
    return Error::New(fmt::format(
        "Entry '{}' is read-only. Try removing it from the main configuration file and put it in '{}'", key,
        certfile_));
  }
  // The path follows the five characters of the prefix: "file:/k/a.key" saves to "/k/a.key".
  if (source.rfind("file:", 0) == 0) return SaveToFile(source.substr(5), value);
  return Error::New(fmt::format("Unknown source type: {}", source));
}

void setDefaultTLSEntryFile(config::Config& cfg, const std::string& key, const std::string& path) {
  // A default must not join an inline value, or loadTLSEntry would reject the pair as defined
  // twice.
  if (HasValue(cfg, key + "-file") || HasValue(cfg, key)) return;
  cfg.Set(key + "-file", config::Value(path));
}

// Replaces a "-file" entry's role by putting the file's text under the plain key. Both are then
// set, so a second call for the same key would fail the check for double definition; run it once
// per key.
Error loadTLSEntry(config::Config& cfg, const std::string& key, const logger::Logger& log) {
  const std::string file_key = key + "-file";
  bool has_key = HasValue(cfg, key);
  bool has_file = HasValue(cfg, file_key);
  if (has_key && has_file) return Error::New(fmt::format("you cannot define both '{}' and '{}'-file", key, key));
  if (!has_file) return {};
  std::string path = cfg.GetString(file_key);
  auto text = ReadIfExists(path);
  if (!text.ok()) return Error::New(fmt::format("Could not read file '{}': {}", path, text.error().message()));
  if (!text.value()) {
    // Not an error, because the file may be one that a later save creates.
    log.Info().Str("filename", path).Str("key", file_key).Msg("Ignoring non-existent file");
    return {};
  }
  cfg.Set(key, config::Value(**text));
  return {};
}

std::string getTLSEntrySource(const config::Config& cfg, const std::string& key) {
  // Has to be tested first: after loading, an entry read from a file has both forms set and would
  // otherwise count as read-only.
  if (HasValue(cfg, key + "-file")) return "file:" + cfg.GetString(key + "-file");
  if (HasValue(cfg, key)) return "readonly";
  return "certfile";
}

Result<std::shared_ptr<TLSOptionsSaver>> LoadTLSOptionFiles(config::Config& cfg, const std::string& config_file,
                                                            const logger::Logger& log) {
  std::string base = std::filesystem::path(config_file).parent_path().string();
  // Made absolute, so that the certificate paths built from it do not change with the working
  // directory.
  if (base.empty() || base.front() != '/') base = JoinClean(std::filesystem::current_path().string(), base);

  const std::string name = cfg.GetString("account-name");
  if (name.empty()) return Error::New(fmt::format("Cannot do much without a '{}' defined", "account-name"));
  if (HasValue(cfg, "tls.certdir") && HasValue(cfg, "tls.certfile")) {
    return Error::New(fmt::format("you cannot define both '{}' and '{}'", "tls.certdir", "tls.certfile"));
  }

  // A key in a flag or a variable shows in the process list or the
  // process environment.
  if (cfg.FromFlagOrEnv("tls.private-key") && cfg.GetString("tls.private-key").find("-----BEGIN") != std::string::npos) {
    log.Warn()
        .Str("key", "tls.private-key")
        .Msg("Private key given inline by a flag or an environment variable: other local users may read it; "
             "give the path of a file instead");
  }
  const bool has_certdir = HasValue(cfg, "tls.certdir");
  if (has_certdir) {
    std::string dir = JoinClean(base, cfg.GetString("tls.certdir"));
    // For the account "alice" and certdir "tls" beside the configuration, the key's default is
    // "tls/alice.key". These defaults leave no entry with the source "certfile", which is why the
    // certificate file is skipped below.
    setDefaultTLSEntryFile(cfg, "tls.private-key", JoinClean(dir, name + ".key"));
    setDefaultTLSEntryFile(cfg, "tls.certificate", JoinClean(dir, name + ".crt"));
    setDefaultTLSEntryFile(cfg, "tls.csr", JoinClean(dir, name + ".csr"));
    setDefaultTLSEntryFile(cfg, "tls.rootca", JoinClean(dir, "root.crt"));
  }
  for (const char* key : kTLSKeys) {
    if (auto err = loadTLSEntry(cfg, key, log)) return err;
  }
  std::map<std::string, std::string> sources;
  // Sources are taken after the entry files are loaded but before the certificate file is merged.
  // Taken later, entries from the certificate file would look like inline values and could not be
  // saved.
  for (const char* key : kTLSKeys) sources[key] = getTLSEntrySource(cfg, key);

  std::string certfile;
  if (!has_certdir) {
    certfile = HasValue(cfg, "tls.certfile") ? cfg.GetString("tls.certfile") : name + ".certs";
    certfile = JoinClean(base, certfile);
    auto text = ReadIfExists(certfile);
    if (!text.ok()) return Error::New(fmt::format("could not load '{}': {}", certfile, text.error().message()));
    if (text.value()) {
      auto root = ParseCertFile(**text);
      if (!root.ok()) return Error::New(fmt::format("Could not parse '{}': {}", certfile, root.error().message()));
      // Bound as const, because the const lookup gives an undefined node for a missing key.
      const YAML::Node& map = root.value();
      for (const char* key : kTLSKeys) {
        const YAML::Node v = map[key];
        if (!v.IsDefined()) continue;
        // An entry may have one home. Even an empty value here counts as a second definition.
        if (sources[key] != "certfile") return Error::New(fmt::format("{} is redefined in '{}'", key, certfile));
        cfg.Set(key, config::Value(v.IsScalar() ? v.Scalar() : std::string()));
      }
    }
  }
  TLSOptionsFileSaver file_saver(std::move(sources), certfile);
  return std::shared_ptr<TLSOptionsSaver>(std::make_shared<TLSKeyValueSaver>(std::move(file_saver)));
}

// Describes for a message where an entry is kept. With the configuration "/etc/v/c.yaml", the
// account "alice" and no TLS entries, "tls.csr" gives "'/etc/v/alice.certs' (key 'tls.csr')".
std::string TLSEntryLocation(const config::Config& cfg, const std::string& config_file, const std::string& key) {
  if (HasValue(cfg, key + "-file")) return "'" + cfg.GetString(key + "-file") + "'";
  // A value that is no PEM text is the path of a file.
  if (const std::string v = cfg.GetString(key); !v.empty() && v.find("-----BEGIN") == std::string::npos) {
    return "'" + v + "'";
  }
  std::string base = std::filesystem::path(config_file).parent_path().string();
  if (base.empty() || base.front() != '/') base = JoinClean(std::filesystem::current_path().string(), base);
  const std::string certfile =
      HasValue(cfg, "tls.certfile") ? cfg.GetString("tls.certfile") : cfg.GetString("account-name") + ".certs";
  return "'" + JoinClean(base, certfile) + "' (key '" + key + "')";
}

// Writes back the stored entries that differ between the two states and leaves both objects as
// they are. A failure does not stop the remaining entries; the first error is the one returned.
vesk::utils::Error RestoreTLSMaterial(const TLSOptions& before, const TLSOptions& now) {
  if (!before.TLSSaver) return {};
  TLSOptionsSaver& saver = *before.TLSSaver;
  vesk::utils::Error err;
  auto keep = [&](vesk::utils::Error e) {
    if (e && !err) err = e;
  };
  // Equal pointers cover the case of two null keys. Otherwise the keys are compared by content,
  // and a result other than 1, including OpenSSL's negative ones, counts as different.
  const bool sameKey = before.PrivKey == now.PrivKey ||
                       (before.PrivKey && now.PrivKey && EVP_PKEY_eq(before.PrivKey.get(), now.PrivKey.get()) == 1);
  if (!sameKey) keep(saver.SetPrivKey(before.PrivKey.get()));
  if (before.CSR != now.CSR) keep(saver.SetCSR(before.CSR));
  if (before.Certificate != now.Certificate) keep(saver.SetCertificate(before.Certificate));
  if (before.RootCAs != now.RootCAs) keep(saver.SetRootCAs(before.RootCAs));
  return err;
}

}  // namespace vesk::client
