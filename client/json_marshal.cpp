#include "client/json_marshal.h"

#include "client/envelope/json.h"

namespace vesk::client {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

vesk::utils::Result<std::string> JSONMarshal(const std::vector<api::ItemEncoding>& encodings,
                                             const std::function<void(utils::JSONStream&)>& marshal) {
  utils::JSONStream s;
  if (auto err = envelope::JSONMarshalToStream(encodings, marshal, s)) return err;
  return s.TakeBuffer();
}

vesk::utils::Result<std::vector<api::ItemEncoding>> ParseItemEncodingList(std::string_view text) {
  std::vector<api::ItemEncoding> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && IsBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsBlank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      api::ItemEncoding enc;
      if (auto err = enc.UnmarshalText(piece)) return err;
      out.push_back(enc);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vesk::client
