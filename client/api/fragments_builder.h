#pragma once
// FragmentsBuilder: cuts the messages of one envelope into wire fragments
// kept under a size limit. The size of a fragment is estimated as it
// grows, so no fragment is encoded twice; only an addition that alone
// exceeds the limit makes a larger fragment.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/api/checksum.h"
#include "client/api/uuid.h"
#include "utils/error.h"

namespace vesk {
class Envelope;
class Event;
}  // namespace vesk

namespace vesk::api {

// The default size limit of a fragment, in bytes.
inline constexpr size_t EnvelopeMaxSize = 768000;

extern const utils::Error ErrDuplicateID;    // "duplicate id"
extern const utils::Error ErrClosedMessage;  // "message closed"
extern const utils::Error ErrLastMessage;    // "last message"
extern const utils::Error ErrNoSuchMessage;  // "no such message"
// The packer's own, apart from the envelope model's "Checksum error".
extern const utils::Error ErrChecksum;       // "checksum error"

struct FragmentsBuilderOptions {
  size_t MaxSize = EnvelopeMaxSize;
};
using FragmentsBuilderOption = std::function<void(FragmentsBuilderOptions&)>;
FragmentsBuilderOption FragmentsBuilderMaxSize(size_t n);

// Receives each finished fragment.
using PushFragmentFunc = std::function<void(std::shared_ptr<vesk::Envelope>)>;

// Not safe for concurrent use (see SyncFragmentsBuilder).
class FragmentsBuilder {
 public:
  FragmentsBuilder(PushFragmentFunc pushFragment, const std::vector<FragmentsBuilderOption>& options,
                   const UUID& id);
  FragmentsBuilder(FragmentsBuilder&&) noexcept;
  FragmentsBuilder& operator=(FragmentsBuilder&&) noexcept;
  ~FragmentsBuilder();

  utils::Error AddMessage(std::string_view msgType, const UUID& id);
  utils::Error AddChunk(std::string_view chunk, const UUID& id);
  // checksum 0 takes the running checksum without a check.
  utils::Error CloseMessage(Checksum checksum, const UUID& id);
  // No more messages; pushes the final fragment once every message is closed.
  void LastMessage();

  size_t MaxSize() const { return maxSize_; }

 private:
  struct messageState {
    UUID id;
    std::string msgType;
    uint64_t chunkCount = 0;
    Checksum checksum;
    bool closed = false;
    uint64_t index = 0;
    uint64_t partFragment = 0;  // fragment number of its part, 0 for none
    int part = -1;              // index of its part in that fragment
  };

  void startFragment();
  // Pushes a fragment that holds more than part headers when the addition
  // would take it over the limit; true when it pushed.
  bool flushBefore(size_t x);
  void push();
  utils::Result<messageState*> find(const UUID& id);
  vesk::Event* ensurePart(messageState& m);
  bool allClosed() const;

  UUID id_;
  PushFragmentFunc pushFragment_;
  std::vector<messageState> messages_;
  std::unordered_map<UUID, size_t> byID_;
  bool lastMessage_ = false;
  std::unique_ptr<vesk::Envelope> nextFragment_;
  uint64_t fragmentNumber_ = 0;
  size_t nextFragmentSize_ = 0;
  bool nextFragmentIsEmpty_ = true;
  size_t maxSize_ = EnvelopeMaxSize;
};

FragmentsBuilder NewFragmentsBuilder(PushFragmentFunc pushFragment, const std::vector<FragmentsBuilderOption>& options,
                                     const UUID& id);

// A FragmentsBuilder behind one lock: every operation, and so every push,
// happens one at a time.
class SyncFragmentsBuilder {
 public:
  explicit SyncFragmentsBuilder(FragmentsBuilder b) : b_(std::move(b)) {}

  utils::Error AddMessage(std::string_view msgType, const UUID& id);
  utils::Error AddChunk(std::string_view chunk, const UUID& id);
  utils::Error CloseMessage(Checksum checksum, const UUID& id);
  void LastMessage();

 private:
  std::mutex m_;
  FragmentsBuilder b_;
};

}  // namespace vesk::api
