#pragma once
// A message whose chunks are made as they are read, for envelopes larger
// than the memory a test or a benchmark wants to hold: every chunk is the
// same `chunk_size` bytes, handed out by reference.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/envelope/envelope.h"

namespace vesk::services::testing {

class GeneratedMessage : public envelope::Message {
 public:
  // count chunks (0: without end) of chunk_size bytes; checksum 0, so
  // that the sender takes the one it computes.
  GeneratedMessage(std::string msgType, const api::UUID& id, size_t chunk_size, uint64_t count);

  api::Checksum Checksum() const override { return api::Checksum(); }
  std::unique_ptr<envelope::ChunkReader> ChunkReader() override;
  envelope::MessagePtr Clone() override;
  api::UUID ID() const override { return id_; }
  const std::string& MsgType() const override { return msgType_; }
  std::unique_ptr<envelope::Reader> Reader() override;

  // Chunks handed out so far, by all readers.
  uint64_t Made() const { return made_->load(); }
  // The bytes of one chunk.
  const envelope::Chunk& Content() const { return chunk_; }

 private:
  std::string msgType_;
  api::UUID id_;
  envelope::Chunk chunk_;
  uint64_t count_;
  std::shared_ptr<std::atomic<uint64_t>> made_;
};

}  // namespace vesk::services::testing
