/*
 * Packs messages, their chunks and their closing data into Envelope fragments, and hands a
 * fragment to a callback when the next addition would take it over the limit. A caller adds a
 * message, then its chunks, then closes it; several messages may be open at once and share a
 * fragment. Chunks and closing data go through ensurePart, which gives the message a part in the
 * current fragment. The final fragment goes out when LastMessage has been called and no message is
 * open, whichever happens later.
 */
#include "client/api/fragments_builder.h"

#include <fmt/format.h>

#include "client/api/vesk.pb.h"

namespace vesk::api {

const utils::Error ErrDuplicateID = utils::Error::New("duplicate id");
const utils::Error ErrClosedMessage = utils::Error::New("message closed");
const utils::Error ErrLastMessage = utils::Error::New("last message");
const utils::Error ErrNoSuchMessage = utils::Error::New("no such message");
const utils::Error ErrChecksum = utils::Error::New("checksum error");

namespace {

// Estimated encoded sizes, in bytes.
constexpr size_t kFragmentSize = 17;
constexpr size_t kCloseSize = 8;
size_t partSize(const std::string& msgType) { return msgType.size() + 22; }
size_t chunkSize(std::string_view chunk, const std::string& msgType) { return chunk.size() + msgType.size() + 16; }

// The sentinel stays the cause, so callers can still match it with Is although the text now
// carries the ID.
utils::Error withID(const utils::Error& sentinel, const UUID& id) {
  return utils::Error::WithCause(fmt::format("{}: {}", sentinel.message(), id.String()), sentinel);
}

}  // namespace

FragmentsBuilderOption FragmentsBuilderMaxSize(size_t n) {
  return [n](FragmentsBuilderOptions& o) { o.MaxSize = n; };
}

FragmentsBuilder::FragmentsBuilder(PushFragmentFunc pushFragment, const std::vector<FragmentsBuilderOption>& options,
                                   const UUID& id)
    : id_(id), pushFragment_(std::move(pushFragment)) {
  FragmentsBuilderOptions opts;
  // Options run in order, so a later one overrides an earlier one.
  for (const auto& o : options) o(opts);
  maxSize_ = opts.MaxSize;
}

// Defaulted here because the header only forward-declares Envelope, and unique_ptr needs the
// complete type to delete it.
FragmentsBuilder::FragmentsBuilder(FragmentsBuilder&&) noexcept = default;
FragmentsBuilder& FragmentsBuilder::operator=(FragmentsBuilder&&) noexcept = default;
FragmentsBuilder::~FragmentsBuilder() = default;

FragmentsBuilder NewFragmentsBuilder(PushFragmentFunc pushFragment, const std::vector<FragmentsBuilderOption>& options,
                                     const UUID& id) {
  return FragmentsBuilder(std::move(pushFragment), options, id);
}

void FragmentsBuilder::startFragment() {
  if (nextFragment_) return;
  nextFragment_ = std::make_unique<vesk::Envelope>();
  nextFragment_->set_id(id_.ToBytes());
  nextFragmentSize_ = kFragmentSize;
  nextFragmentIsEmpty_ = true;
  // Numbers start at 1, so the initial partFragment of 0 matches no fragment.
  ++fragmentNumber_;
}

bool FragmentsBuilder::flushBefore(size_t x) {
  // Reaching the limit exactly still fits: with MaxSize 100, an addition of 57 stays at size 43
  // and overflows at 44.
  if (!nextFragment_ || nextFragmentSize_ + x <= maxSize_) return false;
  // A fragment of part headers only takes the addition, however large.
  if (nextFragmentIsEmpty_) return false;
  push();
  return true;
}

void FragmentsBuilder::push() {
  // Ownership leaves the builder before the callback runs. nextFragment_ is null from here on,
  // which makes the next startFragment create a new one.
  std::shared_ptr<vesk::Envelope> f(nextFragment_.release());
  pushFragment_(std::move(f));
}

utils::Result<FragmentsBuilder::messageState*> FragmentsBuilder::find(const UUID& id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return withID(ErrNoSuchMessage, id);
  // Points into messages_, so it holds only until AddMessage appends again.
  return &messages_[it->second];
}

vesk::Event* FragmentsBuilder::ensurePart(messageState& m) {
  // Must precede the comparison: after a push fragmentNumber_ still names the pushed fragment, and
  // a match would go through a null nextFragment_.
  startFragment();
  if (m.partFragment == fragmentNumber_) return nextFragment_->mutable_events(m.part);
  size_t x = partSize(m.msgType);
  if (flushBefore(x)) startFragment();
  // Counts the parts of this message across fragments, from 1.
  ++m.index;
  auto* ev = nextFragment_->add_events();
  ev->set_id(m.id.ToBytes());
  ev->set_type(m.msgType);
  ev->set_index(m.index);
  m.partFragment = fragmentNumber_;
  m.part = nextFragment_->events_size() - 1;
  nextFragmentSize_ += x;
  return ev;
}

bool FragmentsBuilder::allClosed() const {
  for (const auto& m : messages_) {
    if (!m.closed) return false;
  }
  return true;
}

utils::Error FragmentsBuilder::AddMessage(std::string_view msgType, const UUID& id) {
  if (lastMessage_) return ErrLastMessage;
  if (byID_.count(id)) return withID(ErrDuplicateID, id);
  messageState m;
  m.id = id;
  m.msgType = std::string(msgType);
  // Over the 16 bytes of the ID, as the model and the validator count it,
  // the nil UUID included.
  m.checksum = EventChecksum(id, msgType);
  // The size before push_back is the position the new state is about to take.
  byID_.emplace(id, messages_.size());
  messages_.push_back(std::move(m));
  ensurePart(messages_.back());
  return {};
}

utils::Error FragmentsBuilder::AddChunk(std::string_view chunk, const UUID& id) {
  auto found = find(id);
  if (!found.ok()) return found.error();
  messageState& m = **found;
  if (m.closed) return ErrClosedMessage;
  startFragment();
  size_t x = chunkSize(chunk, m.msgType);
  // Flushed before ensurePart, so the chunk lands beside its header; a part pointer taken earlier
  // would belong to a fragment already handed over.
  if (flushBefore(x)) startFragment();
  ++m.chunkCount;
  m.checksum = m.checksum.Update(chunk);
  auto* ev = ensurePart(m);
  ev->add_items(chunk.data(), chunk.size());
  nextFragmentSize_ += x;
  nextFragmentIsEmpty_ = false;
  return {};
}

utils::Error FragmentsBuilder::CloseMessage(Checksum checksum, const UUID& id) {
  auto found = find(id);
  if (!found.ok()) return found.error();
  messageState& m = **found;
  if (m.closed) return ErrClosedMessage;
  auto* ev = ensurePart(m);
  // A mismatch returns before the closing fields are set, so the message stays open and can be
  // closed again.
  if (checksum.AsUint32() != 0 && !(checksum == m.checksum)) {
    return utils::Error::WithCause(fmt::format("{}: expected 0x{:x}, got 0x{:x}", ErrChecksum.message(),
                                               m.checksum.AsUint32(), checksum.AsUint32()),
                                   ErrChecksum);
  }
  ev->set_checksum(m.checksum.AsUint32());
  ev->set_itemcount(m.chunkCount);
  nextFragmentSize_ += kCloseSize;
  nextFragmentIsEmpty_ = false;
  m.closed = true;
  if (lastMessage_ && allClosed()) {
    nextFragment_->set_last(true);
    push();
  }
  return {};
}

void FragmentsBuilder::LastMessage() {
  // The event-ID list goes out once.
  if (lastMessage_) return;
  startFragment();
  // Estimate for the ID list: 3 messages give 17 * 3 + 1 = 52.
  size_t x = 17 * messages_.size() + 1;
  if (flushBefore(x)) startFragment();
  for (const auto& m : messages_) nextFragment_->add_eventids(m.id.ToBytes());
  nextFragmentSize_ += x;
  nextFragmentIsEmpty_ = false;
  lastMessage_ = true;
  // True as well when there are no messages, so an empty envelope still sends one fragment marked
  // last.
  if (allClosed()) {
    nextFragment_->set_last(true);
    push();
  }
}

utils::Error SyncFragmentsBuilder::AddMessage(std::string_view msgType, const UUID& id) {
  // The push callback runs while m_ is held, so it must not call back into this builder:
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> l(m_);
  return b_.AddMessage(msgType, id);
}

utils::Error SyncFragmentsBuilder::AddChunk(std::string_view chunk, const UUID& id) {
  std::lock_guard<std::mutex> l(m_);
  return b_.AddChunk(chunk, id);
}

utils::Error SyncFragmentsBuilder::CloseMessage(Checksum checksum, const UUID& id) {
  std::lock_guard<std::mutex> l(m_);
  return b_.CloseMessage(checksum, id);
}

void SyncFragmentsBuilder::LastMessage() {
  std::lock_guard<std::mutex> l(m_);
  b_.LastMessage();
}

}  // namespace vesk::api
