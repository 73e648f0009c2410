#pragma once
// Writing records to a JSON stream with the item encodings that the
// document's reader accepts.
#include <functional>
#include <type_traits>
#include <vector>

#include "client/api/item_encoding.h"
#include "client/utils/json_stream.h"
#include "utils/error.h"

namespace vesk::envelope {

// Attaches the encodings (none: json, text, binary) to the stream while the
// record writes itself, and puts the previous attachment back afterwards,
// also on failure. The result is the stream's error.
utils::Error JSONMarshalToStream(const std::vector<api::ItemEncoding>& acceptEncodings,
                                 const std::function<void(client::utils::JSONStream&)>& marshal,
                                 client::utils::JSONStream& stream);

// For records with a JSON stream codec (client/api/json_forms.h); a
// callable goes to the overload above.
template <class T>
  requires(!std::is_invocable_v<const T&, client::utils::JSONStream&>)
utils::Error JSONMarshalToStream(const std::vector<api::ItemEncoding>& acceptEncodings, const T& record,
                                 client::utils::JSONStream& stream) {
  return JSONMarshalToStream(
      acceptEncodings, [&record](client::utils::JSONStream& s) { s.WriteVal(record); }, stream);
}

}  // namespace vesk::envelope
