#pragma once
// A client's pending outbound bytes: appended by publishers, drained by
// writes from the front. Contiguous so that one write sends everything.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vesk::natsserver {

// Blocks from this size up are mapped directly, so that freeing one gives
// its pages back at once. From the heap they would stay resident: the
// allocator raises its own mapping threshold after the first large free,
// and a burst's buffers then pin the peak for the life of the process.
inline constexpr size_t kMapBlockAt = 128 * 1024;

inline char* AllocBlock(size_t n) {
  void* p = nullptr;
  if (n >= kMapBlockAt) {
    p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    p = std::malloc(n);
  }
  if (!p) throw std::bad_alloc();
  return static_cast<char*>(p);
}

inline void FreeBlock(char* p, size_t n) {
  if (!p) return;
  if (n >= kMapBlockAt) ::munmap(p, n);
  else std::free(p);
}

// A block of `n` bytes holding the first `keep` bytes of `p` (of size `old`).
inline char* ResizeBlock(char* p, size_t old, size_t n, size_t keep) {
  if (p && old >= kMapBlockAt && n >= kMapBlockAt) {
    void* q = ::mremap(p, old, n, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(q);
  }
  char* fresh = AllocBlock(n);
  if (keep) std::memcpy(fresh, p, keep);
  FreeBlock(p, old);
  return fresh;
}

class OutBuffer {
 public:
  OutBuffer() = default;
  ~OutBuffer() { FreeBlock(data_, cap_); }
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
    FreeBlock(data_, cap_);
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
    if (begin_ > 0 && live) std::memmove(data_, data_ + begin_, live);
    data_ = ResizeBlock(data_, cap_, want, live);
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
