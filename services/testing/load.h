#pragma once
// The built veskd under load: accounts registered anonymously and
// accepted, each served by the client library in this process with an
// emitter "<a>em", workers "<a>w1", "<a>w2" and consumers "<a>c1",
// "<a>c2"; per account three pipelines: a fan-out em -> c, a consumer
// node served by both c1 and c2; a chain of five worker nodes
// em -> w1 -> w2 -> w1 -> w2 -> w1 -> c1; and a request em -> w2 -> em. Rounds of envelopes are emitted concurrently, their
// ends awaited by the emitters, while veskd's resident size is sampled.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/testing/serve.h"

namespace vesk::client {
class Client;
class Actor;
}  // namespace vesk::client
namespace vesk::logger {
class BufferWriter;
}

namespace vesk::services::testing {

struct LoadMix {
  int accounts = 4;
  // Emissions at a time per account.
  int in_flight = 4;
  // Envelope sizes, spread evenly on a log scale between the two.
  size_t min_bytes = 1024;
  size_t max_bytes = 1024 * 1024;
};

// What a round did.
struct LoadRound {
  int64_t envelopes = 0;  // emitted and ended DONE
  int64_t bytes = 0;      // their payload
  double seconds = 0;     // from the first emission to the last end
  // The first failures (an emission refused, a process not DONE, a
  // response that differs), up to ten.
  std::vector<std::string> failures;
  // veskd's resident size, sampled during the round, and the largest.
  std::vector<long> rss_kib;
  long max_rss_kib = 0;
};

// The three pipelines' shares of a round follow the envelope's index.
enum class LoadRoad { kFanOut, kChain, kRequest };
LoadRoad RoadOf(int64_t index);
// The payload size of the envelope of that index in the mix.
size_t LoadSize(const LoadMix& mix, int64_t index);

class LoadFixture : public ServeFixture {
 protected:
  explicit LoadFixture(std::string dir_prefix);
  ~LoadFixture() override;
  void TearDown() override;

  // Serves, registers the accounts, activates their pipelines through the
  // control services and starts their clients. Fails the test on the way.
  void StartLoad(const LoadMix& mix);
  // Emits n envelopes (indexes continue from the last round) spread over
  // the accounts, `mix.in_flight` at a time per account, and waits for
  // every end.
  LoadRound RunRound(int64_t n);

  // What the database holds against what was emitted so far: one process
  // per envelope, every one DONE; every job SUCCESS, as many as the roads
  // make; every stored envelope complete, as many as the roads make, with
  // the payload bytes they carry.
  // Empty when it all matches, the differences otherwise.
  std::vector<std::string> CheckStored() const;
  // veskd's and the clients' log lines above warn.
  std::vector<std::string> LinesAboveWarn() const;

  LoadMix mix_;
  int64_t emitted_ = 0;
  int64_t counts_[3] = {0, 0, 0};  // envelopes per road
  int64_t bytes_[3] = {0, 0, 0};   // their payload per road

 private:
  struct Served;
  std::vector<std::unique_ptr<Served>> served_;
  std::unique_ptr<TestAccount> admin_;
  std::shared_ptr<client::Client> ctl_;
  std::shared_ptr<logger::BufferWriter> logs_;
};

}  // namespace vesk::services::testing
