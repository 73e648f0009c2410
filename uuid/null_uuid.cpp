/*
 * Converts a NullUUID to and from text and database values, with the zero UUID standing for NULL.
 * Scan sends text and bytes alike through SetString, so both follow the same parsing rules.
 */
#include "uuid/null_uuid.h"

namespace vesk::uuid {

utils::Error NullUUID::SetString(std::string_view text) {
  if (text.empty() || text == "null") {
    id_.SetZero();
    return {};
  }
  // A parse error returns before the assignment, so the previous identifier survives bad input.
  auto id = api::UUIDFromString(text);
  if (!id) return id.error();
  id_ = *id;
  return {};
}

std::optional<std::string> NullUUID::Value() const {
  if (IsZero()) return std::nullopt;
  return id_.String();
}

utils::Error NullUUID::Scan(const DBValue& v) {
  struct Visitor {
    NullUUID* self;
    utils::Error operator()(const std::monostate&) const {
      self->SetZero();
      return {};
    }
    utils::Error operator()(const std::string& s) const { return self->SetString(s); }
    // Bytes are taken as the characters of the text form, so the bytes of "null" also give the
    // zero value.
    utils::Error operator()(const std::vector<uint8_t>& b) const {
      return self->ReadBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    utils::Error operator()(int64_t) const { return Invalid("int64"); }
    utils::Error operator()(double) const { return Invalid("float64"); }
    utils::Error operator()(bool) const { return Invalid("bool"); }
    utils::Error operator()(const utils::Time&) const { return Invalid("time"); }
    static utils::Error Invalid(const char* type) {
      return utils::Error::New(std::string("NullUUID: invalid type for scan: ") + type);
    }
  };
  return std::visit(Visitor{this}, v);
}

}  // namespace vesk::uuid
