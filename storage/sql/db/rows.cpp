/*
 * Converts result fields to C++ values, for columns in text form and, in the Raw readers, binary
 * form. A NULL field reads as empty bytes or an empty array, but throws for integers and times,
 * which have no empty value.
 */
#include "storage/sql/db/rows.h"

#include <pqxx/array>
#include <pqxx/binarystring>

#include "storage/sql/db/params.h"

namespace vesk::sqldb {

std::string ReadBytes(const Field& f) {
  if (f.is_null()) return {};
  pqxx::binarystring b(f);
  return b.str();
}

// Copies by size, so zero bytes inside the value survive.
std::string ReadRawBytes(const Field& f) {
  if (f.is_null()) return {};
  return std::string(f.c_str(), f.size());
}

int64_t ReadRawInt(const Field& f) {
  const size_t n = f.size();
  if (f.is_null() || (n != 2 && n != 4 && n != 8)) {
    throw utils::Exception(std::string("not a binary integer in column ") + f.name());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(f.c_str());
  uint64_t v = 0;
  // The first byte is the most significant.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  // Sign-extend from the column's width.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // For bytes FF FE, v is 0xFFFE and shift is 48; the left shift moves bit 15 into the sign bit,
  // and the signed right shift yields -2.
  return static_cast<int64_t>(v << shift) >> shift;
}

std::vector<std::optional<std::string>> ReadArray(const Field& f) {
  std::vector<std::optional<std::string>> out;
  if (f.is_null()) return out;
  try {
    pqxx::array_parser p = f.as_array();
    int depth = 0;
    for (auto [kind, text] = p.get_next(); kind != pqxx::array_parser::done; std::tie(kind, text) = p.get_next()) {
      switch (kind) {
        case pqxx::array_parser::row_start:
          // "{{1},{2}}" throws at its second opening brace, where depth reaches 2.
          if (++depth > 1) throw utils::Exception("nested arrays are not supported");
          break;
        case pqxx::array_parser::row_end:
          --depth;
          break;
        case pqxx::array_parser::null_value:
          out.emplace_back(std::nullopt);
          break;
        case pqxx::array_parser::string_value:
          out.emplace_back(text);
          break;
        default:
          break;
      }
    }
  } catch (const utils::Exception&) {
    // Keeps the nested-array message without the prefix added below.
    throw;
  } catch (const std::exception& e) {
    throw utils::Exception(std::string("invalid array value: ") + e.what());
  }
  return out;
}

utils::Time ReadTime(const Field& f) {
  if (f.is_null()) throw utils::Exception(std::string("NULL time in column ") + f.name());
  auto t = ParseTimestamp(f.c_str());
  if (!t.ok()) throw utils::Exception(t.error());
  return t.value();
}

}  // namespace vesk::sqldb
