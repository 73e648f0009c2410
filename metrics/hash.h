#pragma once
// FNV-1a over a sequence of texts, each followed by a separator byte that
// cannot occur in UTF-8, so ("ab","c") and ("a","bc") differ.
#include <cstdint>
#include <string_view>

namespace vesk::metrics {

class Hasher {
 public:
  void Add(std::string_view s) {
    for (unsigned char c : s) Mix(c);
    Mix(0xff);
  }
  uint64_t Sum() const { return h_; }

 private:
  void Mix(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ULL;
  }
  uint64_t h_ = 14695981039346656037ULL;
};

}  // namespace vesk::metrics
