// Four accounts with five actors each, served by the client library in
// this process, against the built veskd: a warm-up round, then two equal
// rounds of envelopes from 1 KiB to 1 MiB through the fan-out, the chain
// of five workers and the request, emitted concurrently. Every process
// ends DONE, the database holds what the roads make, veskd's resident
// size does not grow from one round to the next, and nothing is logged
// above warn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/testing/load.h"

namespace vesk::services::load {
namespace {

using testing::LoadFixture;
using testing::LoadMix;
using testing::LoadRound;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class LoadE2ETest : public LoadFixture {
 protected:
  LoadE2ETest() : LoadFixture("/tmp/vesk-load.") {}
};

TEST_F(LoadE2ETest, ConcurrentEnvelopesThroughThreePipelinesAllEndDoneWithFlatMemory) {
  LoadMix mix;
  mix.accounts = 4;
  mix.in_flight = 4;
  mix.min_bytes = 1024;
  mix.max_bytes = 1024 * 1024;
  StartLoad(mix);
  ASSERT_FALSE(HasFatalFailure());

  const LoadRound warm = RunRound(60);
  ASSERT_TRUE(warm.failures.empty()) << Join(warm.failures) << Log();
  const LoadRound first = RunRound(120);
  ASSERT_TRUE(first.failures.empty()) << Join(first.failures) << Log();
  const LoadRound second = RunRound(120);
  ASSERT_TRUE(second.failures.empty()) << Join(second.failures) << Log();
  EXPECT_EQ(warm.envelopes + first.envelopes + second.envelopes, 300);

  EXPECT_EQ(Join(CheckStored()), "");
  EXPECT_EQ(Join(LinesAboveWarn()), "");

  // What a round leaves behind would show in the next one; a quarter and
  // 32 MiB leave room for the allocator.
  ASSERT_GT(first.max_rss_kib, 0);
  EXPECT_LE(second.max_rss_kib, first.max_rss_kib * 5 / 4 + 32 * 1024)
      << "warm-up " << warm.max_rss_kib << " KiB, first " << first.max_rss_kib << " KiB, second "
      << second.max_rss_kib << " KiB";
}

}  // namespace
}  // namespace vesk::services::load
