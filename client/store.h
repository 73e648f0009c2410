#pragma once
// A small persistent key/value store: a file of appended "put:" and "del:"
// lines, guarded against other processes by a lock file.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::client {

class PersistentStore {
 public:
  virtual ~PersistentStore() = default;
  virtual vesk::utils::Error Del(std::string_view key) = 0;
  // The key's value; empty when it has none.
  virtual vesk::utils::Result<std::string> Get(std::string_view key) = 0;
  virtual vesk::utils::Error Put(std::string_view key, std::string_view value) = 0;
  // Every key that has a value, with it.
  virtual vesk::utils::Result<std::map<std::string, std::string>> Values() = 0;
};

// Keys may not hold ':' nor a line break, values no line break
// (ErrInvalidKey): either would let one record read as several.
// Operations of one process on one path run one at a time; other
// processes are kept out by "<path>.lock", which holds the holder's pid.
// A lock whose holder is gone is taken over; against a live holder an
// operation gives up with ErrCouldNotGetLock after about a second.
class FilePersistentStore : public PersistentStore {
 public:
  static vesk::utils::Result<FilePersistentStore> New(const std::string& path);

  vesk::utils::Error Del(std::string_view key) override;
  vesk::utils::Result<std::string> Get(std::string_view key) override;
  vesk::utils::Error Put(std::string_view key, std::string_view value) override;
  vesk::utils::Result<std::map<std::string, std::string>> Values() override;

  const std::string& path() const { return path_; }
  const std::string& lock_path() const { return locker_; }

 private:
  FilePersistentStore(std::string path, std::string locker) : path_(std::move(path)), locker_(std::move(locker)) {}
  vesk::utils::Error Append(const std::string& line);
  vesk::utils::Error Scan(const std::function<void(const std::string&)>& record) const;

  std::string path_;
  std::string locker_;
};

}  // namespace vesk::client
