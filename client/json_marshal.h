#pragma once
// JSON output and input of bus records in their JSON forms, for the
// programs that speak JSON to people and to HTTP callers (the gateway,
// envelope dumps).
//
//   auto encs = client::ParseItemEncodingList("text, json");  // Accept-Item-Encoding
//   auto bytes = client::JSONMarshal(*encs, envelope);
//   vesk::OutputRequest req;
//   if (auto err = client::UnmarshalJSON(body, &req)) ...;
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/api/item_encoding.h"
#include "client/api/json_forms.h"
#include "client/utils/json_reader.h"
#include "client/utils/json_stream.h"
#include "utils/error.h"

namespace vesk::client {

// The JSON bytes of what `marshal` writes, with the item encodings in
// force (empty: json, text, binary); the writer's error otherwise.
vesk::utils::Result<std::string> JSONMarshal(const std::vector<api::ItemEncoding>& encodings,
                                             const std::function<void(utils::JSONStream&)>& marshal);

// For records with a JSON form (client/api/json_forms.h).
template <class T>
  requires(!std::is_invocable_v<const T&, utils::JSONStream&>)
vesk::utils::Result<std::string> JSONMarshal(const std::vector<api::ItemEncoding>& encodings, const T& record) {
  return JSONMarshal(encodings, [&record](utils::JSONStream& s) { s.WriteVal(record); });
}

// "text, json" gives text, json: pieces cut at ",", trimmed of blanks,
// empty ones skipped, each read case-insensitively; another piece fails
// with "Invalid ItemEncoding: '<piece>'".
vesk::utils::Result<std::vector<api::ItemEncoding>> ParseItemEncodingList(std::string_view text);

// Fills the record from the first JSON value of data (what follows it is
// not looked at); the reader's error.
template <class T>
vesk::utils::Error UnmarshalJSON(std::string_view data, T* record) {
  utils::JSONReader r(data);
  api::UnmarshalJSONStream(record, r);
  return r.Err();
}

}  // namespace vesk::client
