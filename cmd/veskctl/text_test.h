#pragma once
// Small text helpers of the command tests.
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::veskctl {

inline bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vesk::veskctl
