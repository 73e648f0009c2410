#pragma once
// The in-memory envelope: an ordered list of messages, each an ID, a type
// and content made of chunks. Writers and readers may work at the same
// time from different tasks; they meet through the lock and condition
// variable of the envelope and of each streamed message.
//
// Lock order: an envelope's lock before the locks of its messages; a
// streamed message's lock before the locks of its clones.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/checksum.h"
#include "client/api/uuid.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Envelope;  // the wire record
}  // namespace vesk

namespace vesk::envelope {

// End of a message's chunks, of an envelope's messages, of a byte stream.
extern const utils::Error ErrEOF;                // "EOF"
extern const utils::Error ErrClosedEnvelope;     // "Envelope is closed"
extern const utils::Error ErrChecksum;           // "Checksum error"
// The failure of an emission that its owner gave up.
extern const utils::Error ErrEmissionCanceled;   // "Emission canceled"

// Content longer than this becomes a streamed message; a message writer
// buffers while its total stays below it.
inline constexpr size_t ChunkSplitThreadhold = 256000;
// The size of the chunks that a started message writer cuts.
inline constexpr size_t DefaultChunkSize = 51200;
// How far a writer may run ahead of the sender that reads its message: once
// this many bytes are unsent, the writer's next chunk waits for room (a
// larger chunk alone waits for an empty queue). Only writers wait: content
// held before the send, clones and the rebuilder of a received envelope do
// not, so nothing that writes before it sends can be held up.
inline constexpr size_t SenderIntakeBound = 2 * 1024 * 1024;

// One chunk: handed over by reference and never changed afterwards.
using Chunk = std::shared_ptr<const std::string>;
Chunk MakeChunk(std::string bytes);

// A byte-stream reader; ErrEOF at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 bytes and no error for an empty chunk.
  virtual utils::Result<size_t> Read(char* buf, size_t n) = 0;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual bool DataAvailable() = 0;
  // The next chunk; ErrEOF after the last one.
  virtual utils::Result<Chunk> ReadBytes() = 0;
  virtual utils::Result<std::string> ReadString() = 0;
};

class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual utils::Error Close() = 0;
  // The bytes are copied: the caller may reuse its buffer.
  virtual utils::Error Write(std::string_view bytes) = 0;
  virtual utils::Error WriteString(std::string_view text) = 0;
};

class Message {
 public:
  virtual ~Message() = default;
  virtual api::Checksum Checksum() const = 0;
  virtual std::unique_ptr<envelope::ChunkReader> ChunkReader() = 0;
  virtual std::shared_ptr<Message> Clone() = 0;
  virtual api::UUID ID() const = 0;
  virtual const std::string& MsgType() const = 0;
  virtual std::unique_ptr<envelope::Reader> Reader() = 0;
  // Set by a sender while it reads the message, lifted (0) once it stops:
  // its writers wait while `bytes` are unread. Content that is not written
  // over time has nobody to hold up.
  virtual void BoundIntake(size_t /*bytes*/) {}
};
using MessagePtr = std::shared_ptr<Message>;

class MessageCloser : public virtual Message {
 public:
  virtual utils::Error CloseWithError(utils::Error err) = 0;
};

// A streamed message fed by a buffering writer: writes shorter than 256000
// bytes in all become one chunk at Close, longer content chunks of 51200.
class MessageWriter : public virtual MessageCloser {
 public:
  // Buffered bytes, then the end marker.
  virtual utils::Error Close() = 0;
  virtual utils::Result<size_t> Write(std::string_view bytes) = 0;
  // Buffered bytes as a chunk of their own, then these as one chunk.
  virtual utils::Error WriteChunk(std::string_view bytes) = 0;
  virtual utils::Error WriteStringChunk(std::string_view text) = 0;
  virtual void SetChecksum(api::Checksum c) = 0;
};

class Envelope {
 public:
  virtual ~Envelope() = default;
  // A new open envelope with clones of the messages present.
  virtual utils::Result<std::shared_ptr<Envelope>> Clone() = 0;
  virtual utils::Error CloseWithError(utils::Error err) = 0;
  virtual api::UUID ID() const = 0;
  // The next message; ErrEOF once closed and all handed out; without wait
  // on an open envelope with all handed out, no message and no error.
  virtual utils::Result<MessagePtr> NextMessage(bool wait) = 0;
};
using EnvelopePtr = std::shared_ptr<Envelope>;

// The envelope of the model.
class Builder : public Envelope {
 public:
  explicit Builder(const api::UUID& id) : id_(id) {}

  api::UUID ID() const override { return id_; }
  // Neither closed nor failed.
  bool Opened();
  utils::Error Add(MessagePtr message);
  // Closes (also a failed envelope) and returns the previous state's error.
  utils::Error Close();
  // Fails an open envelope and its closable messages; a closed or failed
  // one is left as it is and its state's error returned.
  utils::Error CloseWithError(utils::Error err) override;
  utils::Result<MessagePtr> NextMessage(bool wait) override;
  utils::Result<std::shared_ptr<Envelope>> Clone() override;

 private:
  const api::UUID id_;
  std::mutex mut_;
  std::condition_variable cond_;
  utils::Error err_;
  std::vector<MessagePtr> messages_;
  size_t currentMessage_ = 0;
};
using BuilderPtr = std::shared_ptr<Builder>;

// A closed envelope holding the messages, with a random ID.
utils::Result<BuilderPtr> NewEnvelope(std::vector<MessagePtr> messages);
BuilderPtr NewEnvelopeWithID(std::vector<MessagePtr> messages, const api::UUID& id);
utils::Result<BuilderPtr> NewOpenedEnvelope();

// Takes messages until ErrEOF; a failure of fn fails the envelope with it.
utils::Error ForEachMessage(Envelope& envelope, const std::function<utils::Error(const MessagePtr&)>& fn);
utils::Error ForEachChunk(Message& message, const std::function<utils::Error(const Chunk&)>& fn);
utils::Error ForEachChunkString(Message& message, const std::function<utils::Error(std::string)>& fn);
// Every chunk until ErrEOF; the first read failure alone otherwise.
utils::Result<std::vector<Chunk>> ReadAllChunks(ChunkReader& reader);

// The whole envelope as one wire record, each event complete in one part.
utils::Result<std::shared_ptr<vesk::Envelope>> Complete(const EnvelopePtr& envelope,
                                                        std::chrono::steady_clock::duration timeout);
utils::Result<std::shared_ptr<vesk::Envelope>> CompleteWithContext(const utils::Context& ctx,
                                                                   const EnvelopePtr& envelope);

}  // namespace vesk::envelope
