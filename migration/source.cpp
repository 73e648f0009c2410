/*
 * Turns migration file names and contents into a lookup by version and direction. FromFiles parses
 * every name first, then builds a sorted map from version to two positions in the script vector,
 * with kNone for an absent direction. The lookups read that map, so the order of the input files
 * does not matter. Errors come back as values.
 */
#include "migration/source.h"

#include <charconv>

namespace vesk::migration {

const utils::Error ErrNoMoreVersions = utils::Error::New("file does not exist");

namespace {

utils::Result<Script> ParseName(const std::string& name) {
  auto bad = [&] { return utils::Error::New("migration file name " + name + " is not <version>_<title>.(up|down).sql"); };
  Script s;
  s.name = name;
  std::string_view n(name);
  if (n.ends_with(".up.sql")) {
    s.direction = Direction::kUp;
    n.remove_suffix(7);
  } else if (n.ends_with(".down.sql")) {
    s.direction = Direction::kDown;
    n.remove_suffix(9);
  } else {
    return bad();
  }
  size_t us = n.find('_');
  // Without an underscore us is npos and substr takes everything: "7.up.sql" gives version 7 and
  // an empty title.
  std::string_view num = n.substr(0, us);
  if (num.empty()) return bad();
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), s.version);
  // from_chars stops at the first non-digit, so "12x" parses as 12 with p at the x. Checking p
  // refuses that; ec catches numbers too large for 64 bits.
  if (ec != std::errc() || p != num.data() + num.size()) return bad();
  if (us != std::string_view::npos) s.title = std::string(n.substr(us + 1));
  return s;
}

}  // namespace

utils::Result<Source> Source::FromFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  Source src;
  src.scripts_.reserve(files.size());
  for (const auto& [name, content] : files) {
    auto s = ParseName(name);
    if (!s.ok()) return s.error();
    s.value().sql = content;
    src.scripts_.push_back(std::move(s).value());
  }
  for (size_t i = 0; i < src.scripts_.size(); ++i) {
    // Stores positions, not pointers, so the index stays valid when the Source is copied or moved.
    const Script& s = src.scripts_[i];
    auto [it, _] = src.index_.try_emplace(s.version, kNone, kNone);
    size_t& p = s.direction == Direction::kUp ? it->second.first : it->second.second;
    if (p != kNone) return utils::Error::New("duplicate migration file for " + s.name + ": " + src.scripts_[p].name);
    p = i;
  }
  return src;
}

utils::Result<Source> Source::Embedded() {
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    files.emplace_back(detail::kEmbeddedFiles[i].name, detail::kEmbeddedFiles[i].content);
  }
  return FromFiles(files);
}

std::vector<uint64_t> Source::Versions() const {
  std::vector<uint64_t> out;
  for (const auto& [v, _] : index_) out.push_back(v);
  return out;
}

utils::Result<uint64_t> Source::First() const {
  if (index_.empty()) return ErrNoMoreVersions;
  return index_.begin()->first;
}

utils::Result<uint64_t> Source::Next(uint64_t version) const {
  // The given version need not exist: with versions 1 and 5, Next(3) is 5.
  auto it = index_.upper_bound(version);
  if (it == index_.end()) return ErrNoMoreVersions;
  return it->first;
}

uint64_t Source::Newest() const { return index_.empty() ? 0 : index_.rbegin()->first; }

const Script* Source::Find(uint64_t version, Direction d) const {
  auto it = index_.find(version);
  if (it == index_.end()) return nullptr;
  size_t i = d == Direction::kUp ? it->second.first : it->second.second;
  return i == kNone ? nullptr : &scripts_[i];
}

}  // namespace vesk::migration
