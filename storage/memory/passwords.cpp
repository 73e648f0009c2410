/*
 * Keeps a random salt and a SHA-256 digest per account in memory, not the password itself. Set
 * replaces both, Verify repeats the digest with the stored salt, and the mutex covers only the
 * map.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "storage/memory/memory.h"
#include "utils/error.h"

namespace vesk::storage::memory {

namespace {
std::string Digest(const std::string& salt, const std::string& password) {
  std::string in = salt + password;
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}
}  // namespace

void PasswordStorage::Reset(const utils::Context&, const api::UUID& account_id) {
  std::lock_guard lock(mu_);
  passwords_.erase(account_id);
}

void PasswordStorage::Set(const utils::Context&, const api::UUID& account_id, const std::string& password) {
  std::string salt(16, '\0');
  // RAND_bytes returns 1 on success. On failure this throws before the map is touched, so an
  // earlier password stays valid.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    throw utils::Exception("could not make a password salt");
  }
  Hashed h{salt, Digest(salt, password)};
  std::lock_guard lock(mu_);
  passwords_[account_id] = std::move(h);
}

bool PasswordStorage::Verify(const utils::Context&, const api::UUID& account_id, const std::string& password) {
  Hashed h;
  {
    std::lock_guard lock(mu_);
    auto it = passwords_.find(account_id);
    if (it == passwords_.end()) return false;
    // Copied so that the hashing below runs without the lock.
    h = it->second;
  }
  std::string d = Digest(h.salt, password);
  return CRYPTO_memcmp(d.data(), h.digest.data(), d.size()) == 0;
}

std::optional<std::string> PasswordStorage::Version(const utils::Context&, const api::UUID& account_id) {
  std::lock_guard lock(mu_);
  auto it = passwords_.find(account_id);
  if (it == passwords_.end()) return std::nullopt;
  // Changes with each Set, even for the same password, because the salt is new.
  return Digest(it->second.salt, it->second.digest);
}

}  // namespace vesk::storage::memory
