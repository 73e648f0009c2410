#pragma once
// Results of statements (libpqxx result sets) and readers for the column
// kinds the stored records use.
// <pqxx/result> first: <pqxx/field> alone does not compile in libpqxx 6.4.
#include <pqxx/result>
#include <pqxx/row>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace vesk::sqldb {

using Rows = pqxx::result;
using Row = pqxx::row;
using Field = pqxx::field;

// The raw bytes of a bytea column.
std::string ReadBytes(const Field& f);
// The bytes of a column of rows in binary form (DB::ExecBinary).
std::string ReadRawBytes(const Field& f);
// An integer column (smallint, integer, bigint) of rows in binary form.
// Raises utils::Exception on NULL or another size.
int64_t ReadRawInt(const Field& f);
// The elements of a one-dimensional array column (text[], uuid[] ...);
// NULL elements are nullopt. Raises utils::Exception on a malformed value.
std::vector<std::optional<std::string>> ReadArray(const Field& f);
// A timestamp column as a UTC time. Raises utils::Exception on NULL or a
// text that is not a time.
utils::Time ReadTime(const Field& f);

}  // namespace vesk::sqldb
