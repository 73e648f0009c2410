#include "storage/sql/db/base.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "utils/text.h"

namespace vesk::sqldb {

utils::Result<UUIDBytes> NewUUIDv4() {
  UUIDBytes id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return utils::Error::New(std::string("Could not generate a UUID. Got err: ") + buf);
  }
  id[6] = (id[6] & 0x0F) | 0x40;
  id[8] = (id[8] & 0x3F) | 0x80;
  return id;
}

std::string UUIDText(const UUIDBytes& id) {
  std::string hex = utils::HexLower(std::span<const uint8_t>(id.data(), id.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool IsNil(const UUIDBytes& id) {
  for (uint8_t b : id) {
    if (b) return false;
  }
  return true;
}

void NullTime::Scan(const Field& f) {
  Time = utils::Time();
  Valid = false;
  if (f.is_null()) return;
  // Only timestamp columns hold points in time (1114 without, 1184 with zone).
  if (f.type() != 1114 && f.type() != 1184) return;
  auto t = ParseTimestamp(f.c_str());
  if (!t.ok()) return;
  Time = t.value();
  Valid = true;
}

utils::Error Base::BeforeInsert(DB&) {
  if (IsNil(ID)) {
    auto id = NewUUIDv4();
    if (!id.ok()) return id.error();
    ID = id.value();
  }
  CreatedAt = utils::Time::Now().UTC();
  UpdatedAt = NullTime{utils::Time::Now().UTC(), true};
  return {};
}

void Base::BeforeUpdate(DB&) { UpdatedAt = NullTime{utils::Time::Now().UTC(), true}; }

}  // namespace vesk::sqldb
