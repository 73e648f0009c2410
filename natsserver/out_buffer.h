#pragma once
// A client's pending outbound bytes: appended by publishers, drained by
// writes from the front. Contiguous so that one write sends everything.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vesk::natsserver {

class OutBuffer {
 public:
  OutBuffer() = default;
  ~OutBuffer() { std::free(data_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  size_t pending() const { return end_ - begin_; }
  const char* data() const { return data_ + begin_; }
  size_t capacity() const { return cap_; }

  // Makes room for n more bytes and returns where they go.
  char* Reserve(size_t n) {
    if (end_ + n > cap_) Grow(n);
    return data_ + end_;
  }
  void Commit(size_t n) { end_ += n; }
  void Append(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    end_ += s.size();
  }

  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Frees a large buffer once it is empty, so that one burst does not pin
  // memory for the life of the connection.
  void ShrinkIfIdle(size_t keep) {
    if (begin_ == end_ && cap_ > keep) Release();
  }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = begin_ = end_ = 0;
  }

 private:
  void Grow(size_t n) {
    size_t live = end_ - begin_;
    if (begin_ > 0 && live + n <= cap_ && begin_ >= cap_ / 2) {
      std::memmove(data_, data_ + begin_, live);
      begin_ = 0;
      end_ = live;
      return;
    }
    size_t want = cap_ ? cap_ : 4096;
    while (want < live + n) want *= 2;
    char* fresh = static_cast<char*>(std::malloc(want));
    if (!fresh) throw std::bad_alloc();
    if (live) std::memcpy(fresh, data_ + begin_, live);
    std::free(data_);
    data_ = fresh;
    cap_ = want;
    begin_ = 0;
    end_ = live;
  }

  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace vesk::natsserver
