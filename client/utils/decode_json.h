#pragma once
// Reading one record from a JSON input: the whole input is read into
// memory, then the record reads itself from a reader over it.
#include <functional>
#include <iosfwd>

#include "client/utils/json_reader.h"
#include "client/utils/json_stream.h"
#include "utils/error.h"

namespace vesk::client::utils {

// The read failure, or the reader's error once `read` returned.
vesk::utils::Error DecodeJSON(std::istream& in, const std::function<void(JSONReader&)>& read);

// For records with a JSON stream codec (client/api/json_forms.h).
template <class T>
vesk::utils::Error DecodeJSON(std::istream& in, T* record) {
  return DecodeJSON(in, [record](JSONReader& r) { JSONStreamCodec<T>::Unmarshal(*record, r); });
}

}  // namespace vesk::client::utils
