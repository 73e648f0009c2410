#include "client/tools/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace vesk::tools {

using utils::Error;

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN";

// Go-style system error text: "read /x: is a directory".
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(fmt::format("{} {}: {}", op, path, reason));
}

// Only something shaped like a path may be echoed in an error: a
// damaged inline key would otherwise end up in the log. A path is one
// line, and neither it nor any of its names is longer than a path can be.
bool LooksLikePath(std::string_view s) {
  if (s.size() > PATH_MAX || s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return false;
  }
  size_t name = 0;
  for (char c : s) {
    name = c == '/' ? 0 : name + 1;
    if (name > NAME_MAX) return false;
  }
  return true;
}

// The type of the first "-----BEGIN <type>-----" line, or empty.
std::string FirstBlockType(std::string_view s) {
  std::string_view begin = "-----BEGIN ";
  auto at = s.find(begin);
  if (at == std::string_view::npos) return "";
  auto rest = s.substr(at + begin.size());
  auto end = rest.find("-----");
  auto eol = rest.find('\n');
  if (end == std::string_view::npos || (eol != std::string_view::npos && eol < end)) return "";
  return std::string(rest.substr(0, end));
}

// The first decodable PEM block of data: (type, bytes).
bool DecodeFirstBlock(std::string_view data, std::string& type, std::string& bytes) {
  BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &der, &len);
  ERR_clear_error();
  if (ok != 1) return false;
  type = name;
  bytes.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return true;
}

Error CheckType(std::string_view type, std::string_view text) {
  std::string marker = fmt::format("-----BEGIN {}-----", type);
  if (text.find(marker) != std::string_view::npos) return {};
  return Error::New(fmt::format("Invalid pem block type. Expected {}, got:\n{}", type, FirstBlockType(text)));
}

utils::Result<std::string> DecodeData(std::string_view data) {
  std::string type, bytes;
  if (!DecodeFirstBlock(data, type, bytes)) return Error::New("Could not decode PEM data");
  return bytes;
}

utils::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

utils::Result<X509Ptr> CertificateFromDER(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("x509: cannot parse certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Error::New("x509: trailing data");
  return cert;
}

// Whether der opens like SEC 1's ECPrivateKey: a SEQUENCE whose first two
// members are INTEGER 1 and an OCTET STRING. PKCS #8 has a version (0 or 1)
// followed by an algorithm SEQUENCE.
bool LooksLikeSEC1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long left = static_cast<long>(der.size());
  long len = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  left = len;
  const unsigned char* version = p;
  if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_INTEGER || len != 1 || p[0] != 1) {
    return false;
  }
  p += len;
  left -= p - version;
  return !(ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80) && tag == V_ASN1_OCTET_STRING;
}

utils::Result<EVPKey> PrivateKeyFromDER(const std::string& der) {
  // d2i_PrivateKey would also take a PKCS #8 body, which the
  // "EC PRIVATE KEY" label does not name.
  if (!LooksLikeSEC1(der)) {
    ERR_clear_error();
    auto* q = reinterpret_cast<const unsigned char*>(der.data());
    OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
    ERR_clear_error();
    if (p8) {
      return Error::New(
          "x509: failed to parse EC private key: a PKCS #8 key under the EC PRIVATE KEY label; the key must be in "
          "SEC 1 form");
    }
    return Error::New("x509: failed to parse EC private key");
  }
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVPKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return OpenSSLError("x509: failed to parse EC private key");
  return key;
}

}  // namespace

Error OpenSSLError(std::string_view context) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(context));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error::New(fmt::format("{}: {}", context, reason));
}

utils::Result<std::string> CreatePrivateKey() {
  EVPKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return OpenSSLError("cannot generate an EC key");
  return PKeyToPEM(key.get());
}

utils::Result<std::string> PKeyToPEM(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Error::New("x509: not an EC private key");
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return OpenSSLError("x509: cannot marshal EC private key");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  std::string pem = EncodePEM("EC PRIVATE KEY", bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return pem;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

utils::Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("stat", path, errno);
}

utils::Result<std::string> ReadPEM(std::string_view type, std::string_view s) {
  if (s.find(kBeginMarker) == std::string_view::npos) {
    if (!LooksLikePath(s)) return Error::New("Not a file nor a PEM block");
    std::string path(s);
    auto exists = FileExists(path);
    if (!exists.ok()) return exists.error();
    if (!exists.value()) return Error::New(fmt::format("Not a file nor a PEM block: {}", path));
    auto data = ReadWholeFile(path);
    if (!data.ok()) return data.error();
    return DecodeData(data.value());
  }
  if (auto err = CheckType(type, s)) return err;
  return DecodeData(s);
}

utils::Result<std::string> ParsePEM(std::string_view type, std::string_view text) {
  if (auto err = CheckType(type, text)) return err;
  return DecodeData(text);
}

utils::Result<X509Ptr> ReadPEMCertificate(std::string_view s) {
  auto der = ReadPEM("CERTIFICATE", s);
  if (!der.ok()) return der.error();
  return CertificateFromDER(der.value());
}

utils::Result<EVPKey> ReadPEMPrivateKey(std::string_view s) {
  auto der = ReadPEM("EC PRIVATE KEY", s);
  if (!der.ok()) return der.error();
  auto key = PrivateKeyFromDER(der.value());
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

utils::Result<X509Ptr> ParsePEMCertificate(std::string_view text) {
  auto der = ParsePEM("CERTIFICATE", text);
  if (!der.ok()) return der.error();
  return CertificateFromDER(der.value());
}

utils::Result<EVPKey> ParsePEMPrivateKey(std::string_view text) {
  auto der = ParsePEM("EC PRIVATE KEY", text);
  if (!der.ok()) return der.error();
  auto key = PrivateKeyFromDER(der.value());
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

std::string GetCSRHash(std::string_view s, bool pem) {
  if (s.empty()) return "";
  std::string data;
  if (pem) {
    std::string type;
    if (!DecodeFirstBlock(s, type, data) || type != "CERTIFICATE REQUEST") return "";
    s = data;
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::string out;
  for (size_t i = 0; i < sizeof digest; ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

}  // namespace vesk::tools
