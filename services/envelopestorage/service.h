#pragma once
// The envelope-storage service: Retrieve streams a stored envelope from a
// read position to its end, in reads of at most 524288 bytes, polling for
// fragments that have not arrived yet; a read of an envelope that stalled
// or whose reception failed ends with that failure. An actor reads only the
// envelopes of its running jobs and those that are a response for it; a
// user account reads any envelope; other client kinds read nothing. A
// sweeper marks stalled the envelopes that no reader waits for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/api/uuid.h"
#include "services/base_service.h"

namespace vesk {
class EnvelopeFragmentAndPosition;
class EnvelopePosition;
namespace api {
class EnvelopeStorageHandler;
}
}  // namespace vesk
namespace vesk::busrpc {
class RPCWorkerPool;
class RefusalMark;
}
namespace vesk::storage {
class EnvelopeStorage;
class JobStorage;
class ProcessStorage;
}  // namespace vesk::storage

namespace vesk::envelopestorage {

// How long an envelope may go without a new fragment before a waiting
// reader asks the storage to mark it stalled; 30 s, changed by tests.
extern std::atomic<std::chrono::nanoseconds> EnvelopeStallDelay;

inline constexpr int64_t kReadBudget = 524288;
inline constexpr std::chrono::milliseconds kPollDelay{250};
// Readers that wait for fragments still to come, in all, at one time: the
// other workers of the pool stay for reads that do not wait. A reader that
// would wait beyond it is answered SERVERTOOBUSY.
inline constexpr int kMaxWaitingReaders = 50;
// A read goes no further ahead of its reader than this many bytes waiting
// for it in the daemon: a reader that does not read holds no more, and is
// cut off by the NATS server's write deadline.
inline constexpr int64_t kReaderAhead = 4 * kReadBudget;
// The bytes of one account's reads on the daemon's connection that the
// NATS server has not taken yet: another account's reply or request never
// queues behind more than this of it (one read goes when none is in flight).
inline constexpr int64_t kAccountInFlight = 2 * kReadBudget;

// Bytes in flight by account, each account within a limit. Pushed bytes
// are in flight until Confirm's flush, which one thread runs for all, has
// seen the server take them.
class InFlight {
 public:
  explicit InFlight(int64_t limit) : limit_(limit) {}
  // Waits until the account has room for `bytes`, or nothing in flight;
  // false when ctx ended first.
  bool Take(const utils::Context& ctx, const std::string& account, int64_t bytes);
  // Gives back bytes taken and not sent.
  void Give(const std::string& account, int64_t bytes);
  // The bytes taken were sent: given back after the next flush.
  void Sent(const std::string& account, int64_t bytes);
  // Until ctx ends: flushes whenever bytes were sent, then gives them
  // back. Once it returned, sent bytes are given back at once.
  void Confirm(const utils::Context& ctx, const std::function<void()>& flush);

 private:
  void giveLocked(const std::string& account, int64_t bytes);
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable room_, sent_;
  std::unordered_map<std::string, int64_t> held_;  // only non-zero
  std::vector<std::pair<std::string, int64_t>> unconfirmed_;
  bool confirming_ = true;
};

// The end of a read of an envelope that stalled ("stalled") or whose
// reception failed ("reception failed: <reason>"), CLIENT errors.
extern const utils::Error ErrStalled;
utils::Error ReceptionFailed(const std::string& reason);

// How often the sweeper looks for stalled envelopes: a tenth of the delay,
// within the poll delay and 5 s.
std::chrono::nanoseconds SweepPeriod(std::chrono::nanoseconds stall);

struct Options {
  services::Options Common;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::JobStorage> JobStorage;
  std::shared_ptr<storage::ProcessStorage> ProcessStorage;
  // The broker's refusals: while it refused fragments as too busy within
  // the stall delay, a quiet sender may be one it held back, and no
  // envelope is marked stalled.
  std::shared_ptr<const busrpc::RefusalMark> BrokerRefusals;
  // The bytes waiting in the daemon for the reader of a subject (a read's
  // reply inbox), -1 when no client reads it; unset: reads are not paced.
  std::function<int64_t(std::string_view subject)> ReaderPending;
  // The part of the pool's workers and waiting places that one account's
  // reads may take (0 < share < 1); otherwise no share.
  double AccountShare = 0;
  // Bytes a read may have waiting for its reader; bytes of one account's
  // reads the NATS server has not taken yet.
  int64_t ReaderAhead = kReaderAhead;
  int64_t AccountInFlight = kAccountInFlight;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  utils::Error Startup() override;
  // The base shut-down, then the pool closed with a grace of 1 s.
  utils::Error Shutdown() override;

  utils::Error Retrieve(const utils::Context& ctx, const std::string& clientKind, const std::string& clientID,
                        const vesk::EnvelopePosition& position,
                        const std::function<void(const vesk::EnvelopeFragmentAndPosition&)>& push);

 private:
  // Every sweep period until stopped, unless the broker refused within
  // the stall delay.
  void sweep(const utils::Context& ctx);
  // Ends a wait on an envelope that stalled or failed; otherwise none.
  utils::Error endOfWait(const utils::Context& ctx, const api::UUID& envelopeID);
  // Waits while more than o.ReaderAhead bytes wait for the read's reader.
  utils::Error waitForReader(const utils::Context& ctx);

  Options o;
  std::shared_ptr<busrpc::RPCWorkerPool> workers;
  std::shared_ptr<api::EnvelopeStorageHandler> handler;
  std::atomic<int> waiting_{0};
  InFlight inFlight_{o.AccountInFlight};
  utils::Context::CancelFunc stopSweep_, stopConfirm_;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::envelopestorage
