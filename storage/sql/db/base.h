#pragma once
// The part shared by row records keyed by a UUID with time stamps, and the
// nullable time of row records. The hooks run inside every insert and
// update of such a record (DB::RunBeforeInsert / RunBeforeUpdate), so no
// storage sets identifiers or time stamps by hand.
#include <array>
#include <cstdint>
#include <string>

#include "storage/sql/db/params.h"
#include "storage/sql/db/rows.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::sqldb {

class DB;

// 16 raw bytes of a UUID; all zero is the nil UUID (not yet assigned).
using UUIDBytes = std::array<uint8_t, 16>;

// A random version-4 UUID from the system's cryptographic random source.
utils::Result<UUIDBytes> NewUUIDv4();
// The 36-character lower-case text form.
std::string UUIDText(const UUIDBytes& id);
bool IsNil(const UUIDBytes& id);

struct NullTime {
  utils::Time Time;
  bool Valid = false;

  // The time when valid, else NULL.
  Param Value() const { return Valid ? Param(Time) : Param(); }
  // Valid only for a non-NULL timestamp column that reads as a time; any
  // other value gives the zero time and Valid false. Never fails.
  void Scan(const Field& f);
};

struct Base {
  UUIDBytes ID{};
  utils::Time CreatedAt;
  NullTime UpdatedAt;

  // A nil ID gets a new random v4 UUID; CreatedAt and UpdatedAt become now.
  // Fails only when the random source does ("Could not generate a UUID.
  // Got err: %s"), leaving the record unchanged.
  utils::Error BeforeInsert(DB& db);
  void BeforeUpdate(DB& db);
};

}  // namespace vesk::sqldb
