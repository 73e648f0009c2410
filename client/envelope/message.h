#pragma once
// The two kinds of message: a SimpleMessage holds one chunk in memory and
// never changes; a StreamMessage takes chunks over time, keeps only the
// ones not read yet and checks its running checksum at the end marker.
// Its writers wait for a sender that bounds the intake (SenderIntakeBound).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/envelope/envelope.h"

namespace vesk::envelope {

class SimpleMessage : public Message {
 public:
  // The checksum is computed here.
  SimpleMessage(std::string msgType, Chunk content, const api::UUID& id);

  api::Checksum Checksum() const override { return checksum_; }
  std::unique_ptr<envelope::ChunkReader> ChunkReader() override;
  MessagePtr Clone() override;
  api::UUID ID() const override { return id_; }
  const std::string& MsgType() const override { return msgType_; }
  std::unique_ptr<envelope::Reader> Reader() override;

 private:
  SimpleMessage(const SimpleMessage&) = default;
  api::UUID id_;
  api::Checksum checksum_;
  std::string msgType_;
  Chunk content_;
};

class StreamMessage : public MessageCloser, public std::enable_shared_from_this<StreamMessage> {
 public:
  // Use NewStreamMessage: readers keep the message alive.
  StreamMessage(std::string msgType, const api::UUID& id);

  // The expected checksum: 0 until set or until the end marker fills it.
  api::Checksum Checksum() const override;
  void SetChecksum(api::Checksum c);
  std::unique_ptr<envelope::ChunkReader> ChunkReader() override;
  // A message that follows this one: the chunks still queued, then every
  // later intake. Its expected checksum stays 0.
  MessagePtr Clone() override;
  std::shared_ptr<StreamMessage> CloneStream();
  api::UUID ID() const override { return id_; }
  const std::string& MsgType() const override { return msgType_; }
  std::unique_ptr<envelope::Reader> Reader() override;
  // Keeps the first error; the clones fail with it too.
  utils::Error CloseWithError(utils::Error err) override;
  void BoundIntake(size_t bytes) override;

  // The intake: chunks in order, or with no list (nullptr) the end marker,
  // which checks the checksum. A failed message refuses with its error.
  // It never waits: the rebuilder, clones and content made whole use it.
  utils::Error addChunks(const std::vector<Chunk>* chunks);
  // The writers' intake: the same, but each chunk first waits for room
  // under the bound while one is set (see BoundIntake), or for a failure.
  utils::Error writeChunks(const std::vector<Chunk>* chunks);

  // The bytes held unread now, and the most held at once so far.
  size_t Unread() const;
  size_t UnreadPeak() const;

  // Ended normally (end marker taken, checksums agreeing).
  bool Ended() const;
  // The failure, none otherwise.
  utils::Error Err() const;

 private:
  friend class StreamMessageChunkReader;

  // Under mut_.
  void pushLocked(const Chunk& c);
  bool roomFor(size_t n) const;

  const api::UUID id_;
  const std::string msgType_;
  mutable std::mutex mut_;
  std::condition_variable cond_;
  api::Checksum checksum_;
  api::Checksum curChecksum_;
  std::deque<Chunk> chunks_;
  size_t unread_ = 0;  // bytes in chunks_
  size_t unreadPeak_ = 0;
  size_t intakeBound_ = 0;  // 0: none
  std::condition_variable room_;  // writers waiting under the bound
  utils::Error err_;
  bool done_ = false;
  std::vector<std::shared_ptr<StreamMessage>> clones_;
};
using StreamMessagePtr = std::shared_ptr<StreamMessage>;

// Reads a chunk reader as a byte stream.
class ChunkReaderReader : public Reader {
 public:
  explicit ChunkReaderReader(std::unique_ptr<ChunkReader> chunkreader) : chunkreader_(std::move(chunkreader)) {}
  utils::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::unique_ptr<ChunkReader> chunkreader_;
  Chunk curChunk_;
  size_t curOffset_ = 0;
};

// Up to 256000 bytes a SimpleMessage; longer content a StreamMessage of
// 51200-byte chunks (the remainder last), already ended.
utils::Result<MessagePtr> NewBytesMessage(std::string msgType, std::string content);
utils::Result<MessagePtr> NewBytesMessageWithID(std::string msgType, std::string content, const api::UUID& id);
// Raises when no message can be made.
MessagePtr MustNewTextMessage(std::string msgType, std::string text);

StreamMessagePtr NewStreamMessage(std::string msgType, const api::UUID& id);
// The most bytes a streamed message (or the one under a message writer)
// held unread at once; 0 for other messages.
size_t UnreadPeak(const Message& m);
std::shared_ptr<MessageWriter> NewMessageWriterWithID(std::string msgType, const api::UUID& id);

struct MessageChunkWriter {
  StreamMessagePtr message;
  std::shared_ptr<ChunkWriter> writer;
};
utils::Result<MessageChunkWriter> NewMessageChunkWriter(std::string msgType);
// checksum 0: none expected, the message takes what it received.
MessageChunkWriter NewMessageChunkWriterWithID(std::string msgType, api::Checksum checksum, const api::UUID& id);

}  // namespace vesk::envelope
