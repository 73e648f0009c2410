#pragma once
// The allow lists of one admitted connection, fixed for its life, with a
// small cache of publish decisions (a connection publishes to few subjects
// over and over).
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "natsserver/admission.h"
#include "natsserver/sublist.h"

namespace vesk::natsserver {

// Whether every subject `subject` can stand for is also covered by the
// allow entry `entry`: a "*" in the entry covers any one token (a "*" in
// the subject too), a ">" covers the rest, a literal only itself.
bool SubjectIsSubset(std::string_view entry, std::string_view subject);

class ConnectionPermissions {
 public:
  explicit ConnectionPermissions(const Permissions& p);

  // Not thread-safe: the owner loop alone asks.
  bool CanPublish(std::string_view subject);
  bool CanSubscribe(std::string_view subject) const;
  size_t cached() const { return pub_cache_.size(); }

 private:
  static bool Covered(const std::vector<std::string>& entries, std::string_view subject);

  std::vector<std::string> publish_;
  std::vector<std::string> subscribe_;
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> pub_cache_;
};

}  // namespace vesk::natsserver
