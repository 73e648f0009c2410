#pragma once
// The part shared by row records keyed by a UUID with time stamps, and the
// nullable time of row records. The hooks run inside every insert and
// update of such a record (DB::RunBeforeInsert / RunBeforeUpdate), so no
// storage sets identifiers or time stamps by hand.
#include <string>

#include "client/api/uuid.h"
#include "storage/sql/db/params.h"
#include "storage/sql/db/rows.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::sqldb {

class DB;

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
  api::UUID ID;  // the nil UUID until assigned
  utils::Time CreatedAt;
  NullTime UpdatedAt;

  // A nil ID gets a new random v4 UUID; CreatedAt and UpdatedAt become now.
  // Fails only when the random source does ("Could not generate a UUID.
  // Got err: %s"), leaving the record unchanged.
  utils::Error BeforeInsert(DB& db);
  void BeforeUpdate(DB& db);
};

}  // namespace vesk::sqldb
