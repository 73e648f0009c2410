#include "storage/sql/db/base.h"


namespace vesk::sqldb {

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
  if (ID.IsZero()) {
    auto id = api::UUIDV4();
    if (!id.ok()) return utils::Error::New("Could not generate a UUID. Got err: " + id.error().message());
    ID = id.value();
  }
  CreatedAt = utils::Time::Now().UTC();
  UpdatedAt = NullTime{utils::Time::Now().UTC(), true};
  return {};
}

void Base::BeforeUpdate(DB&) { UpdatedAt = NullTime{utils::Time::Now().UTC(), true}; }

}  // namespace vesk::sqldb
