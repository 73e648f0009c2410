#pragma once
// What the road is measured beside, in the same run: single-row INSERT
// commits on the road's own PostgreSQL cluster, and nats-server's
// JetStream doing the same stages.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/road/closed_loop.h"
#include "utils/error.h"

namespace vesk::sqldb {
class DB;
}
namespace vesk::natsserver::testing {
struct TestCerts;
}

namespace vesk::bench::road {

// Autocommit INSERTs into a table of their own on a database of the
// cluster (not the daemon's, so that its statistics stay the road's).
class InsertAnchor {
 public:
  static utils::Result<std::unique_ptr<InsertAnchor>> Open(const std::string& dsn, int max_sessions);
  ~InsertAnchor();
  // Commits per second of single-row 1 KiB INSERTs from `sessions` sessions.
  double CommitsPerSecond(int sessions, double seconds);
  // Seconds to write the rows one by one, each its own commit.
  utils::Result<double> Write(const std::vector<std::string>& rows);
  // pgbench -c1 of single-row 1 KiB INSERTs, each its own commit, for
  // `seconds`: the mean latency of one commit in ms, as pgbench reports it.
  utils::Result<double> PgbenchCommitMs(double seconds);

 private:
  InsertAnchor() = default;
  std::shared_ptr<sqldb::DB> db_;
  std::string dsn_;
};

// nats-server with JetStream on a file store behind TLS, on loopback.
class JetStream {
 public:
  static bool Installed();
  static utils::Result<std::unique_ptr<JetStream>> Start();
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // "nats-server v2.9.10"
  const std::string& Version() const { return version_; }
  pid_t Pid() const { return pid_; }
  // Emitters publishing 1 KiB messages with ack into a stream; with a
  // worker, pullers of a durable consumer republish each into a second
  // stream before acking it; pullers of a durable consumer on the last
  // stream ack and tell the emitter, which then sends its next one.
  LoopResult Line(int emitters, bool worker, double warm_s, double measure_s);
  // Seconds of a request per item whose reply echoes it, one at a time.
  utils::Result<double> RequestReply(const std::vector<std::string>& items);

 private:
  JetStream() = default;
  std::unique_ptr<natsserver::testing::TestCerts> certs_;
  std::string dir_, url_, version_;
  pid_t pid_ = -1;
  int lines_ = 0;
};

}  // namespace vesk::bench::road
