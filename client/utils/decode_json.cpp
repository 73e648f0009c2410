/*
 * Loads a stream into a string and lets a callback parse it.
 */
#include "client/utils/decode_json.h"

#include <istream>
#include <iterator>
#include <string>

namespace vesk::client::utils {

vesk::utils::Error DecodeJSON(std::istream& in, const std::function<void(JSONReader&)>& read) {
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return vesk::utils::Error::New("could not read the JSON input");
  // The reader's views point into `data`, so `read` must copy whatever it keeps.
  JSONReader r(data);
  read(r);
  return r.Err();
}

}  // namespace vesk::client::utils
