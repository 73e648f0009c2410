#include "client/envelope/json.h"

#include "client/api/json_forms.h"

namespace vesk::envelope {

utils::Error JSONMarshalToStream(const std::vector<api::ItemEncoding>& acceptEncodings,
                                 const std::function<void(client::utils::JSONStream&)>& marshal,
                                 client::utils::JSONStream& stream) {
  api::JSONMarshalContext ctx{acceptEncodings.empty() ? api::DefaultAcceptEncodings() : acceptEncodings};
  api::MarshalContextAttachment attached(stream, &ctx);
  marshal(stream);
  // The stream is a buffer: there is nothing to flush.
  return stream.Err();
}

}  // namespace vesk::envelope
