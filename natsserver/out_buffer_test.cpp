#include "natsserver/out_buffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vesk::natsserver {
namespace {

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Fills the buffer to `bytes` the way deliveries do, in small appends.
void Fill(OutBuffer& out, size_t bytes) {
  std::string chunk(4096, 'm');
  for (size_t n = 0; n < bytes; n += chunk.size()) out.Append(chunk);
}

TEST(OutBuffer, KeepsPendingBytesAcrossGrowthFromAnOffset) {
  // Grows through heap and mapped sizes while the front has been written.
  OutBuffer out;
  std::string want;
  size_t written = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string msg = "MSG s 1 " + std::to_string(i) + "\r\n";
    out.Append(msg);
    want += msg;
    if (i % 7 == 0 && out.pending() > 10) {
      out.Consume(10);
      written += 10;
    }
  }
  ASSERT_GE(out.capacity(), kMapBlockAt);
  EXPECT_EQ(std::string(out.data(), out.pending()), want.substr(written));
}

// A burst that filled client buffers must not stay resident once they are
// released: after a first large buffer, the heap would keep later ones.
TEST(OutBuffer, ReleasedBuffersGiveTheirMemoryBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
  constexpr size_t kMiB = 1024 * 1024;
  long before = ResidentKiB();
  for (size_t size : {32 * kMiB, 8 * kMiB, 16 * kMiB, 4 * kMiB}) {
    OutBuffer out;
    Fill(out, size);
    ASSERT_GE(static_cast<size_t>(ResidentKiB() - before) * 1024, size / 2);
    out.Release();
    EXPECT_LT(ResidentKiB() - before, 4 * 1024) << "after a buffer of " << size / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace vesk::natsserver
