/*
 * Scans the text for the first line holding the series followed by a space, so longer names
 * sharing its prefix don't match.
 */
#include "services/testing/http.h"

#include <cstdlib>
#include <sstream>

namespace vesk::services::testing {

double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

}  // namespace vesk::services::testing
