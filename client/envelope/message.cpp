/*
 * Builds messages whose content travels as chunks, with their writers and readers. Writers turn
 * bytes into chunks for a StreamMessage, which queues them, adds them to a running checksum and
 * passes them to its clones; readers take them off that queue. One mutex per stream guards this
 * state, with one condition variable for waiting readers and another for writers waiting for room.
 * Writing has to finish with Close or CloseWithError, because a reader of an empty queue waits for
 * the end marker or an error.
 */
#include "client/envelope/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vesk::envelope {

namespace {

// The flag belongs to the reader, so a new reader starts from the beginning. Empty content still
// gives one empty chunk before ErrEOF.
class PlainChunkReader : public ChunkReader {
 public:
  explicit PlainChunkReader(Chunk content) : content_(std::move(content)) {}
  bool DataAvailable() override { return !read_; }
  utils::Result<Chunk> ReadBytes() override {
    if (read_) return ErrEOF;
    read_ = true;
    return content_;
  }
  utils::Result<std::string> ReadString() override {
    if (read_) return ErrEOF;
    read_ = true;
    return *content_;
  }

 private:
  Chunk content_;
  bool read_ = false;
};

// The intake of the target message.
using AddChunksFunc = std::function<utils::Error(const std::vector<Chunk>*)>;

// Buffers writes until 256000 bytes, then cuts 51200-byte chunks.
class BufferingChunkWriter {
 public:
  explicit BufferingChunkWriter(AddChunksFunc addChunks) : addChunks_(std::move(addChunks)) {}

  utils::Result<size_t> Write(std::string_view bytes) {
    // A total of 255999 bytes stays in buf_; reaching 256000 starts the cutting. Once started_ is
    // set, short writes take the path below too.
    if (!started_ && buf_.size() + bytes.size() < ChunkSplitThreadhold) {
      buf_.append(bytes);
      return bytes.size();
    }
    started_ = true;
    // Each chunk is handed over as it is cut, so that a writer waiting for
    // room holds no copy of the rest of its input: the buffered bytes first,
    // topped up from the input to whole chunks, then straight from the input.
    std::string_view rest = bytes;
    if (!buf_.empty()) {
      // The bytes missing to the next chunk boundary; the outer modulo gives 0 when buf_ already
      // ends on one. With 200000 bytes buffered and 100000 arriving, 46400 lie past the boundary,
      // so top is 4800 and buf_ becomes 204800, four whole chunks.
      const size_t top = std::min(rest.size(), (DefaultChunkSize - buf_.size() % DefaultChunkSize) % DefaultChunkSize);
      buf_.append(rest.substr(0, top));
      rest.remove_prefix(top);
      const size_t cut = buf_.size() / DefaultChunkSize * DefaultChunkSize;
      for (size_t off = 0; off < cut; off += DefaultChunkSize) {
        if (auto err = hand(std::string_view(buf_).substr(off, DefaultChunkSize))) return err;
      }
      buf_.erase(0, cut);
    }
    size_t off = 0;
    // The subtraction cannot wrap, as off advances only while a whole chunk is left. In the
    // example 95200 bytes remain: one chunk goes out and 44000 stay in buf_.
    for (; rest.size() - off >= DefaultChunkSize; off += DefaultChunkSize) {
      if (auto err = hand(rest.substr(off, DefaultChunkSize))) return err;
    }
    buf_.append(rest.substr(off));
    return bytes.size();
  }

  // Keeps bytes as a chunk of their own, whatever their size. Buffered bytes go ahead of them in
  // the same list, which preserves the order of the content.
  utils::Error WriteChunk(std::string_view bytes) {
    std::vector<Chunk> out;
    if (!buf_.empty()) {
      out.push_back(MakeChunk(std::move(buf_)));
      buf_ = std::string();
    }
    out.push_back(MakeChunk(std::string(bytes)));
    return addChunks_(&out);
  }

  // The remainder has to precede the end marker, which settles the checksum. If handing it over
  // fails, the marker is not sent.
  utils::Error Close() {
    if (!buf_.empty()) {
      std::vector<Chunk> out{MakeChunk(std::move(buf_))};
      buf_ = std::string();
      if (auto err = addChunks_(&out)) return err;
    }
    return addChunks_(nullptr);
  }

 private:
  utils::Error hand(std::string_view bytes) {
    std::vector<Chunk> one{MakeChunk(std::string(bytes))};
    return addChunks_(&one);
  }

  AddChunksFunc addChunks_;
  std::string buf_;
  bool started_ = false;
};

class StreamMessageWriter : public MessageWriter {
 public:
  // m_ is declared before w_, so it already owns the message when the lambda takes the raw
  // pointer, and it outlives w_ on destruction.
  explicit StreamMessageWriter(StreamMessagePtr m)
      : m_(std::move(m)), w_([m = m_.get()](const std::vector<Chunk>* c) { return m->writeChunks(c); }) {}

  api::Checksum Checksum() const override { return m_->Checksum(); }
  std::unique_ptr<envelope::ChunkReader> ChunkReader() override { return m_->ChunkReader(); }
  MessagePtr Clone() override { return m_->Clone(); }
  api::UUID ID() const override { return m_->ID(); }
  const std::string& MsgType() const override { return m_->MsgType(); }
  std::unique_ptr<envelope::Reader> Reader() override { return m_->Reader(); }
  utils::Error CloseWithError(utils::Error err) override { return m_->CloseWithError(std::move(err)); }
  void SetChecksum(api::Checksum c) override { m_->SetChecksum(c); }
  void BoundIntake(size_t bytes) override { m_->BoundIntake(bytes); }
  const StreamMessage& Stream() const { return *m_; }

  utils::Error Close() override { return w_.Close(); }
  utils::Result<size_t> Write(std::string_view bytes) override { return w_.Write(bytes); }
  utils::Error WriteChunk(std::string_view bytes) override { return w_.WriteChunk(bytes); }
  utils::Error WriteStringChunk(std::string_view text) override { return w_.WriteChunk(text); }

 private:
  StreamMessagePtr m_;
  BufferingChunkWriter w_;
};

// Makes one chunk of each write without buffering, so the caller sets the chunk borders and an
// empty write gives an empty chunk.
class StreamMessageChunkWriter : public ChunkWriter {
 public:
  explicit StreamMessageChunkWriter(StreamMessagePtr m) : m_(std::move(m)) {}
  utils::Error Close() override { return m_->addChunks(nullptr); }
  utils::Error Write(std::string_view bytes) override {
    std::vector<Chunk> c{MakeChunk(std::string(bytes))};
    return m_->writeChunks(&c);
  }
  utils::Error WriteString(std::string_view text) override { return Write(text); }

 private:
  StreamMessagePtr m_;
};

}  // namespace

// Takes chunks off the message's own queue, so several readers of one StreamMessage divide the
// chunks between them instead of getting a copy each.
class StreamMessageChunkReader : public ChunkReader {
 public:
  explicit StreamMessageChunkReader(StreamMessagePtr m) : m_(std::move(m)) {}
  bool DataAvailable() override {
    std::lock_guard<std::mutex> l(m_->mut_);
    // An ended message counts as available even with an empty queue. A failure before the end
    // gives false, although ReadBytes would return that error at once.
    return m_->done_ || (!m_->err_ && !m_->chunks_.empty());
  }
  utils::Result<Chunk> ReadBytes() override {
    std::unique_lock<std::mutex> l(m_->mut_);
    m_->cond_.wait(l, [this] { return m_->err_ || !m_->chunks_.empty() || m_->done_; });
    // The error comes first, so chunks still queued at a failure are not delivered. After this
    // check an empty queue can only mean done_.
    if (m_->err_) return m_->err_;
    if (m_->chunks_.empty()) return ErrEOF;
    Chunk c = std::move(m_->chunks_.front());
    m_->chunks_.pop_front();
    m_->unread_ -= c->size();
    if (m_->intakeBound_ != 0) m_->room_.notify_all();
    return c;
  }
  utils::Result<std::string> ReadString() override {
    auto c = ReadBytes();
    if (!c.ok()) return c.error();
    return std::string(**c);
  }

 private:
  StreamMessagePtr m_;
};

// One call stays within one chunk, so it may return fewer than n bytes, and an empty chunk gives 0
// without an error. The end shows as an ErrEOF error, not as a count of 0.
utils::Result<size_t> ChunkReaderReader::Read(char* buf, size_t n) {
  if (!curChunk_ || curOffset_ >= curChunk_->size()) {
    auto c = chunkreader_->ReadBytes();
    if (!c.ok()) return c.error();
    curChunk_ = std::move(c).value();
    curOffset_ = 0;
  }
  size_t k = std::min(n, curChunk_->size() - curOffset_);
  if (k > 0) std::memcpy(buf, curChunk_->data() + curOffset_, k);
  curOffset_ += k;
  return k;
}

SimpleMessage::SimpleMessage(std::string msgType, Chunk content, const api::UUID& id)
    : id_(id), msgType_(std::move(msgType)), content_(content ? std::move(content) : MakeChunk({})) {
  // Computed in the body because checksum_ is declared, and so initialised, before msgType_ and
  // content_. Null content has become an empty chunk by now.
  checksum_ = api::EventChecksum(id_, msgType_).Update(*content_);
}

std::unique_ptr<ChunkReader> SimpleMessage::ChunkReader() { return std::make_unique<PlainChunkReader>(content_); }
// The copy constructor is private and std::make_shared cannot reach it, hence the plain new.
MessagePtr SimpleMessage::Clone() { return std::shared_ptr<SimpleMessage>(new SimpleMessage(*this)); }
std::unique_ptr<Reader> SimpleMessage::Reader() { return std::make_unique<ChunkReaderReader>(ChunkReader()); }

StreamMessage::StreamMessage(std::string msgType, const api::UUID& id)
    : id_(id), msgType_(std::move(msgType)), curChecksum_(api::EventChecksum(id_, msgType_)) {}

api::Checksum StreamMessage::Checksum() const {
  std::lock_guard<std::mutex> l(mut_);
  return checksum_;
}

void StreamMessage::SetChecksum(api::Checksum c) {
  std::lock_guard<std::mutex> l(mut_);
  checksum_ = c;
}

bool StreamMessage::Ended() const {
  std::lock_guard<std::mutex> l(mut_);
  return done_;
}

utils::Error StreamMessage::Err() const {
  std::lock_guard<std::mutex> l(mut_);
  return err_;
}

std::unique_ptr<ChunkReader> StreamMessage::ChunkReader() {
  return std::make_unique<StreamMessageChunkReader>(shared_from_this());
}

std::unique_ptr<Reader> StreamMessage::Reader() { return std::make_unique<ChunkReaderReader>(ChunkReader()); }

// Wakes readers and writers alike, since both waits test err_. Clones are closed with mut_ held,
// so locks go from original to clone; the opposite order could deadlock. The first call returns no
// error, a later one the error already kept.
utils::Error StreamMessage::CloseWithError(utils::Error err) {
  if (!err) err = utils::Error::New("CloseWithError without an error");
  std::lock_guard<std::mutex> l(mut_);
  if (err_) return err_;
  err_ = err;
  for (const auto& c : clones_) c->CloseWithError(err);
  cond_.notify_all();
  room_.notify_all();
  return {};
}

void StreamMessage::BoundIntake(size_t bytes) {
  std::lock_guard<std::mutex> l(mut_);
  intakeBound_ = bytes;
  room_.notify_all();
}

size_t StreamMessage::Unread() const {
  std::lock_guard<std::mutex> l(mut_);
  return unread_;
}

size_t StreamMessage::UnreadPeak() const {
  std::lock_guard<std::mutex> l(mut_);
  return unreadPeak_;
}

void StreamMessage::pushLocked(const Chunk& c) {
  chunks_.push_back(c);
  curChecksum_ = curChecksum_.Update(*c);
  unread_ += c->size();
  unreadPeak_ = std::max(unreadPeak_, unread_);
}

// With nothing unread a chunk passes whatever its size, or one larger than the bound would wait
// forever. With a bound of 200000 and 153600 unread, a 51200-byte chunk would make 204800 and has
// to wait.
bool StreamMessage::roomFor(size_t n) const {
  return intakeBound_ == 0 || unread_ == 0 || unread_ + n <= intakeBound_;
}

// Waiting releases mut_, so readers can drain the queue, but another intake may also slip in
// between two chunks of this list. Chunks pushed before a failure stay counted.
utils::Error StreamMessage::writeChunks(const std::vector<Chunk>* chunks) {
  if (!chunks) return addChunks(nullptr);
  std::unique_lock<std::mutex> l(mut_);
  for (const auto& c : *chunks) {
    room_.wait(l, [&] { return err_ || roomFor(c->size()); });
    if (err_) return err_;
    pushLocked(c);
    // Heard before the next chunk waits, or the reader would wait too.
    cond_.notify_all();
    if (!clones_.empty()) {
      const std::vector<Chunk> one{c};
      // Goes through addChunks, so a bound set on the clone cannot hold up the original.
      for (const auto& clone : clones_) clone->addChunks(&one);
    }
  }
  // An empty list skips the check in the loop, so a failed message reports its error here.
  return err_;
}

// At the end marker an expected checksum of 0 means none was given, and the running one is
// adopted. Otherwise the two must agree, or the message fails and readers get the error instead of
// the end.
utils::Error StreamMessage::addChunks(const std::vector<Chunk>* chunks) {
  std::lock_guard<std::mutex> l(mut_);
  if (err_) return err_;
  if (chunks) {
    for (const auto& c : *chunks) pushLocked(c);
  } else if (checksum_.AsUint32() == 0) {
    checksum_ = curChecksum_;
    done_ = true;
  } else if (!(checksum_ == curChecksum_)) {
    err_ = utils::Error::WithCause(fmt::format("{}: expected 0x{:x}, got 0x{:x}", ErrChecksum.message(),
                                               checksum_.AsUint32(), curChecksum_.AsUint32()),
                                   ErrChecksum);
    for (const auto& c : clones_) c->CloseWithError(err_);
    cond_.notify_all();
    room_.notify_all();
    return err_;
  } else {
    done_ = true;
  }
  cond_.notify_all();
  for (const auto& c : clones_) c->addChunks(chunks);
  return {};
}

MessagePtr StreamMessage::Clone() { return CloneStream(); }

// mut_ stays held from copying the queue to joining clones_, so no chunk is missed or delivered
// twice in between. Chunks already read are gone from the queue and do not reach the clone.
StreamMessagePtr StreamMessage::CloneStream() {
  std::lock_guard<std::mutex> l(mut_);
  auto c = NewStreamMessage(msgType_, id_);
  std::vector<Chunk> queued(chunks_.begin(), chunks_.end());
  c->addChunks(&queued);
  clones_.push_back(c);
  if (err_) {
    // An end or failure from before the clone joined clones_ has to be passed on here, or the
    // clone's readers would wait for it.
    c->CloseWithError(err_);
  } else if (done_) {
    c->addChunks(nullptr);
  }
  return c;
}

StreamMessagePtr NewStreamMessage(std::string msgType, const api::UUID& id) {
  return std::make_shared<StreamMessage>(std::move(msgType), id);
}

size_t UnreadPeak(const Message& m) {
  if (const auto* s = dynamic_cast<const StreamMessage*>(&m)) return s->UnreadPeak();
  if (const auto* w = dynamic_cast<const StreamMessageWriter*>(&m)) return w->Stream().UnreadPeak();
  return 0;
}

std::shared_ptr<MessageWriter> NewMessageWriterWithID(std::string msgType, const api::UUID& id) {
  return std::make_shared<StreamMessageWriter>(NewStreamMessage(std::move(msgType), id));
}

utils::Result<MessagePtr> NewBytesMessage(std::string msgType, std::string content) {
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  return NewBytesMessageWithID(std::move(msgType), std::move(content), *id);
}

utils::Result<MessagePtr> NewBytesMessageWithID(std::string msgType, std::string content, const api::UUID& id) {
  // Exactly 256000 bytes stay one chunk here, whereas a message writer given them in one write
  // cuts five.
  if (content.size() <= ChunkSplitThreadhold) {
    return MessagePtr(std::make_shared<SimpleMessage>(std::move(msgType), MakeChunk(std::move(content)), id));
  }
  // What a message writer makes of one write of this content, cut at once.
  auto m = NewStreamMessage(std::move(msgType), id);
  std::vector<Chunk> chunks;
  chunks.reserve(content.size() / DefaultChunkSize + 1);
  for (size_t off = 0; off < content.size(); off += DefaultChunkSize) {
    chunks.push_back(MakeChunk(content.substr(off, DefaultChunkSize)));
  }
  if (auto err = m->addChunks(&chunks)) return err;
  if (auto err = m->addChunks(nullptr)) return err;
  return MessagePtr(m);
}

MessagePtr MustNewTextMessage(std::string msgType, std::string text) {
  auto m = NewBytesMessage(std::move(msgType), std::move(text));
  if (!m.ok()) throw utils::Exception(m.error());
  return *m;
}

utils::Result<MessageChunkWriter> NewMessageChunkWriter(std::string msgType) {
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  return NewMessageChunkWriterWithID(std::move(msgType), api::Checksum(), *id);
}

MessageChunkWriter NewMessageChunkWriterWithID(std::string msgType, api::Checksum checksum, const api::UUID& id) {
  auto m = NewStreamMessage(std::move(msgType), id);
  if (checksum.AsUint32() != 0) m->SetChecksum(checksum);
  return {m, std::make_shared<StreamMessageChunkWriter>(m)};
}

}  // namespace vesk::envelope
