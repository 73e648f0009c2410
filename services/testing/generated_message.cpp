/*
 * Builds one patterned chunk up front and lets each reader hand it out again and again until its
 * own count is reached. Position is kept per reader, while the counter of chunks made is shared
 * and atomic, so that readers on several threads add to one total.
 */
#include "services/testing/generated_message.h"

#include "client/envelope/message.h"

namespace vesk::services::testing {

namespace {

class GeneratedReader : public envelope::ChunkReader {
 public:
  GeneratedReader(envelope::Chunk chunk, uint64_t count, std::shared_ptr<std::atomic<uint64_t>> made)
      : chunk_(std::move(chunk)), count_(count), made_(std::move(made)) {}

  bool DataAvailable() override { return true; }
  utils::Result<envelope::Chunk> ReadBytes() override {
    // With count_ 2, two reads succeed and the third returns ErrEOF; 0 skips this test.
    if (count_ != 0 && read_ == count_) return envelope::ErrEOF;
    ++read_;
    made_->fetch_add(1);
    return chunk_;
  }
  utils::Result<std::string> ReadString() override {
    // Goes through ReadBytes so that string reads are limited and counted like chunk reads.
    auto c = ReadBytes();
    if (!c.ok()) return c.error();
    return std::string(**c);
  }

 private:
  envelope::Chunk chunk_;
  uint64_t count_;
  uint64_t read_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> made_;
};

// A pattern that is not all one byte, so that a shifted chunk shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

}  // namespace

GeneratedMessage::GeneratedMessage(std::string msgType, const api::UUID& id, size_t chunk_size, uint64_t count)
    : msgType_(std::move(msgType)),
      id_(id),
      chunk_(envelope::MakeChunk(Pattern(chunk_size))),
      count_(count),
      made_(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::unique_ptr<envelope::ChunkReader> GeneratedMessage::ChunkReader() {
  return std::make_unique<GeneratedReader>(chunk_, count_, made_);
}

// The copy points to the same made_ counter, so chunks read from a clone count in Made() here too.
envelope::MessagePtr GeneratedMessage::Clone() { return std::make_shared<GeneratedMessage>(*this); }

std::unique_ptr<envelope::Reader> GeneratedMessage::Reader() {
  return std::make_unique<envelope::ChunkReaderReader>(ChunkReader());
}

}  // namespace vesk::services::testing
