#pragma once
// Migration scripts: "<version>_<title>.up.sql" / ".down.sql", plain SQL
// with no transaction statements of their own. The programs carry the
// scripts of migration/scripts compiled in (Embedded()).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vesk::migration {

namespace detail {
struct EmbeddedFile {
  const char* name;
  const char* content;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace detail

enum class Direction { kUp, kDown };

struct Script {
  uint64_t version = 0;
  std::string title;  // "initial_database"
  Direction direction = Direction::kUp;
  std::string name;  // the file name
  std::string sql;
};

// Answer of First/Next when there is no such version ("file does not exist").
extern const utils::Error ErrNoMoreVersions;

class Source {
 public:
  // The compiled-in scripts.
  static utils::Result<Source> Embedded();
  // Scripts from (file name, content) pairs; a name that is not of the form
  // above is an error, and so is a second file for one version and direction.
  static utils::Result<Source> FromFiles(const std::vector<std::pair<std::string, std::string>>& files);

  // Versions in ascending order, each with an up script, a down one or both.
  std::vector<uint64_t> Versions() const;
  utils::Result<uint64_t> First() const;
  utils::Result<uint64_t> Next(uint64_t version) const;  // ErrNoMoreVersions after the last
  // Highest version with a script; 0 when there is none.
  uint64_t Newest() const;
  // The script of a version and direction, or nullptr.
  const Script* Find(uint64_t version, Direction d) const;

 private:
  static constexpr size_t kNone = ~size_t{0};
  std::map<uint64_t, std::pair<size_t, size_t>> index_;  // version -> (up, down) in scripts_
  std::vector<Script> scripts_;
};

}  // namespace vesk::migration
