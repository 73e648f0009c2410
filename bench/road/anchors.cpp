/*
 * Times Postgres inserts and nats-server message trips directly, with payloads of the bench's own
 * making or the caller's. InsertAnchor::Open makes the table that the closed insert loop and the
 * pgbench run both fill and then empty. JetStream::Start launches a private TLS server in a
 * temporary folder, and the destructor stops it and removes the folder. On that server, Line
 * drives messages through one or two stored streams and counts a trip when its end notice returns
 * to the emitter, while RequestReply times plain requests that an echoing subscriber answers.
 */
#include "bench/road/anchors.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <algorithm>

#include "natsserver/testing/support.h"
#include "storage/sql/db/db.h"
#include "storage/sql/db/params.h"
#include "testutils/free_port.h"

namespace vesk::bench::road {

namespace nt = natsserver::testing;
using Clock = std::chrono::steady_clock;
using utils::Error;
using utils::Context;

namespace {

constexpr char kNatsServer[] = "/usr/sbin/nats-server";
constexpr char kPgbench[] = "/usr/lib/postgresql/15/bin/pgbench";
// Shared by the insert loop and the JetStream line. The pgbench script spells out the same 1024,
// so change both together; the size must also stay at least that of Header, which is copied over
// the start of a message.
constexpr size_t kEnvelopeBytes = 1024;

// The library keeps its last error per thread, so call this on the thread that failed and before
// another NATS call there.
Error Failed(const std::string& what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return Error::New(what + ": " + natsStatus_GetText(s) + (last != nullptr ? std::string(" ") + last : ""));
}

struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
using JsPtr = std::unique_ptr<jsCtx, JsDeleter>;

// Owns a fetched batch, messages included, so they must not be destroyed singly or used after the
// list goes out of scope. The zeroed list makes destruction valid when a fetch brought nothing.
struct MsgList {
  natsMsgList list{};
  ~MsgList() { natsMsgList_Destroy(&list); }
};

// Returns null on failure, which the caller has to test.
JsPtr JetStreamOf(natsConnection* nc) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return nullptr;
  return JsPtr(js);
}

// The config only borrows the name and subject pointers; both strings outlive the call that reads
// them.
Error AddStream(jsCtx* js, const std::string& name, const std::string& subject) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const char* subjects[] = {subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  // Acked messages go, so a long line does not fill the disk.
  cfg.Retention = js_WorkQueuePolicy;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return Failed("adding stream " + name, s);
  return Error();
}

// The emitter and the sequence number lead each message.
struct Header {
  uint32_t emitter;
  // Counts from 1 for each emitter, so the zero in a blank Header does not match a message being
  // waited for. The struct is copied as raw bytes, which works because both ends are this same
  // process.
  uint32_t seq;
};

}  // namespace

// Errors arrive in two ways, as a result from opening the database and as an exception from Exec;
// both leave here as an Error. The connection string is kept because pgbench opens its own
// connection.
utils::Result<std::unique_ptr<InsertAnchor>> InsertAnchor::Open(const std::string& dsn, int max_sessions) {
  auto db = sqldb::NewDB("postgres", dsn, max_sessions, 0, nullptr);
  if (!db.ok()) return db.error();
  std::unique_ptr<InsertAnchor> a(new InsertAnchor());
  a->db_ = *db;
  a->dsn_ = dsn;
  try {
    a->db_->Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS road_insert (id bigserial PRIMARY KEY, v bytea NOT NULL)");
  } catch (const std::exception& e) {
    return Error::New(std::string("making the INSERT anchor's table: ") + e.what());
  }
  return a;
}

InsertAnchor::~InsertAnchor() = default;

// Each session repeats a single-row insert of 1024 random bytes, with half a second of warm-up
// before the measured time. Every session has its own generator with a fixed seed, so no lock is
// needed and the payloads repeat from run to run. Failures are printed, and the rate is still
// returned.
double InsertAnchor::CommitsPerSecond(int sessions, double seconds) {
  std::vector<std::mt19937_64> rngs;
  for (int i = 0; i < sessions; ++i) rngs.emplace_back(1000 + i);
  const LoopResult r = ClosedLoop(sessions, 0.5, seconds, [&](int t) -> Error {
    // Exec reports by exception while the loop expects an Error, so the exception is turned into
    // one here.
    try {
      db_->Exec(Context::Background(), "INSERT INTO road_insert (v) VALUES ($1)",
                sqldb::Bytes(RandomBytes(rngs[t], kEnvelopeBytes)));
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    return Error();
  });
  for (const auto& f : r.failures) std::fprintf(stderr, "road bench: INSERT anchor: %s\n", f.c_str());
  // Empties the table so that the next measurement does not start on a grown one. A failure is
  // ignored because the rate is already taken.
  try {
    db_->Exec(Context::Background(), "TRUNCATE road_insert");
  } catch (const std::exception&) {
  }
  return r.Rate();
}

// Returns the seconds needed to insert the rows one after another, one statement per row. Making
// and emptying the table stay outside the timed part.
utils::Result<double> InsertAnchor::Write(const std::vector<std::string>& rows) {
  try {
    db_->Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS road_rows (id bigserial PRIMARY KEY, v bytea NOT NULL)");
    const auto t0 = Clock::now();
    for (const auto& row : rows) db_->Exec(Context::Background(), "INSERT INTO road_rows (v) VALUES ($1)", sqldb::Bytes(row));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    db_->Exec(Context::Background(), "TRUNCATE road_rows");
    return s;
  } catch (const std::exception& e) {
    return Error::New(std::string("writing the rows: ") + e.what());
  }
}

// Returns the average latency in milliseconds that pgbench reports for one client. It inserts into
// road_insert, which Open has made.
utils::Result<double> InsertAnchor::PgbenchCommitMs(double seconds) {
  if (::access(kPgbench, X_OK) != 0) return Error::New(std::string(kPgbench) + " is not installed");
  // mkstemp writes the final name into this array, so it has to be writable and not a string
  // literal.
  char tmpl[] = "/tmp/vesk-road-pgbench.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return Error::New("could not make the pgbench script");
  ::close(fd);
  const std::string script = tmpl;
  {
    std::ofstream out(script);
    out << "INSERT INTO road_insert (v) VALUES (convert_to(repeat('x', 1024), 'UTF8'));\n";
  }
  // pgbench takes a connection string where it takes a database name.
  std::string quoted;
  // The string goes to the shell inside single quotes, so a quote in it must close them, add an
  // escaped quote and open them again: a'b becomes a'\''b.
  for (char ch : dsn_) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  // pgbench takes whole seconds, at least 1 here: 0.4 gives -T 1 and 2.9 gives -T 2. The -n skips
  // vacuuming pgbench's standard tables, which this script does not use, and 2>&1 brings its error
  // text into the output read below.
  const std::string cmd = std::string(kPgbench) + " -n -c1 -T " + std::to_string(std::max(1, static_cast<int>(seconds))) +
                          " -f " + script + " '" + quoted + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  ::unlink(script.c_str());
  try {
    db_->Exec(Context::Background(), "TRUNCATE road_insert");
  } catch (const std::exception&) {
  }
  // For "latency average = 1.234 ms" strtod starts after the label and stops at the space, giving
  // 1.234. Without the label there is no figure, so the whole output is returned as the error.
  const auto at = out.find("latency average = ");
  if (at == std::string::npos) return Error::New("pgbench: " + out);
  return std::strtod(out.c_str() + at + std::strlen("latency average = "), nullptr);
}

bool JetStream::Installed() { return ::access(kNatsServer, X_OK) == 0; }

// The folder and the process ID are stored in the object as soon as they exist, so an early return
// lets the destructor clean up what has been made so far.
utils::Result<std::unique_ptr<JetStream>> JetStream::Start() {
  std::unique_ptr<JetStream> j(new JetStream());
  j->certs_ = std::make_unique<nt::TestCerts>();
  if (!j->certs_->ok) return Error::New("test certificates: " + j->certs_->error);
  char tmpl[] = "/tmp/vesk-road-js.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::New("could not make the JetStream folder");
  j->dir_ = tmpl;
  if (FILE* p = ::popen((std::string(kNatsServer) + " --version").c_str(), "r")) {
    char buf[128] = {0};
    if (std::fgets(buf, sizeof buf, p) != nullptr) j->version_ = buf;
    ::pclose(p);
    while (!j->version_.empty() && (j->version_.back() == '\n' || j->version_.back() == '\r')) j->version_.pop_back();
  }
  const int port = testutils::FreePort();
  if (port < 0) return Error::New("no free port for nats-server");
  const std::string conf = j->dir_ + "/server.conf", log = j->dir_ + "/server.log";
  {
    std::ofstream c(conf);
    c << "listen: 127.0.0.1:" << port << "\n"
      << "jetstream {\n  store_dir: \"" << j->dir_ << "/store\"\n}\n"
      << "tls {\n  cert_file: \"" << j->certs_->server_cert << "\"\n  key_file: \"" << j->certs_->server_key
      << "\"\n  timeout: 4\n}\n";
  }
  const pid_t pid = ::fork();
  if (pid < 0) return Error::New("fork failed");
  // If exec fails, the child must leave by _exit: returning normally would destroy its copy of the
  // object and delete the folder the parent is still using.
  if (pid == 0) {
    // Ends with the bench, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The server's output goes to a file so that its text can be put into the error if it ends
    // early.
    const int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (lf >= 0) {
      ::dup2(lf, 1);
      ::dup2(lf, 2);
    }
    ::execl(kNatsServer, kNatsServer, "-js", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  j->pid_ = pid;
  j->url_ = "tls://127.0.0.1:" + std::to_string(port);
  // Up once a TLS client gets in: at most 10 s.
  for (int i = 0; i < 200; ++i) {
    auto o = nt::NewTlsOptions(j->url_, *j->certs_);
    if (nt::Connect(o.get())) return j;
    int status = 0;
    // WNOHANG makes this a quick look: the ID comes back only once the server has ended and been
    // reaped. Then pid_ is cleared, or the destructor would signal and wait for a process that is
    // no longer ours. The log is read before returning, as the destructor removes its folder.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      j->pid_ = -1;
      std::ifstream in(log);
      return Error::New("nats-server ended: " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::New("nats-server did not take TLS clients within 10 s");
}

// The server must have ended before its folder goes, since it may still be writing its store
// there. The error_code form of remove_all reports failures without throwing, which a destructor
// must not do.
JetStream::~JetStream() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// An emitter publishes one message and waits for its end before sending the next, so the number of
// emitters is the number of messages under way. With a worker the path is in, worker, mid,
// consumer, end notice; without one the consumer reads the first stream itself. A setup failure
// comes back as a result with failed set to 1 and the reason.
LoopResult JetStream::Line(int emitters, bool worker, double warm_s, double measure_s) {
  LoopResult failed;
  auto fail = [&](const std::string& why) {
    failed.failed = 1;
    failed.failures.push_back(why);
    return failed;
  };
  // The counter gives every call its own names, such as road.l3.in and ROADIN3, so streams left
  // behind by a call that returned early do not collide with later ones.
  const std::string n = std::to_string(++lines_);
  const std::string in = "road.l" + n + ".in", mid = "road.l" + n + ".mid", done = "road.l" + n + ".done.";
  const std::string in_stream = "ROADIN" + n, mid_stream = "ROADMID" + n;
  auto opts = nt::NewTlsOptions(url_, *certs_);
  nt::ConnPtr ce = nt::Connect(opts.get()), cw = nt::Connect(opts.get()), cc = nt::Connect(opts.get());
  if (!ce || !cw || !cc) return fail("could not connect to nats-server");
  JsPtr jse = JetStreamOf(ce.get()), jsw = JetStreamOf(cw.get()), jsc = JetStreamOf(cc.get());
  if (!jse || !jsw || !jsc) return fail("no JetStream context");
  if (auto err = AddStream(jse.get(), in_stream, in)) return fail(err.message());
  if (worker) {
    if (auto err = AddStream(jse.get(), mid_stream, mid)) return fail(err.message());
  }

  // Pullers of one durable consumer per stage, bound one after the other.
  const int pullers = std::min(emitters, 4);
  std::vector<nt::SubPtr> work, consume;
  // A work-queue stream does not allow consumers that overlap, so the pullers of a stage share one
  // durable name and the server splits the messages among them. There are at most four: 2 emitters
  // give 2 pullers, 16 give 4.
  auto pull = [&](jsCtx* js, const std::string& subject, const char* durable, std::vector<nt::SubPtr>& out) {
    for (int i = 0; i < pullers; ++i) {
      natsSubscription* sub = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      const natsStatus s = js_PullSubscribe(&sub, js, subject.c_str(), durable, nullptr, nullptr, &jerr);
      if (s != NATS_OK) return Failed(std::string("pull subscription ") + durable, s);
      out.emplace_back(sub);
    }
    return Error();
  };
  if (worker) {
    if (auto err = pull(jsw.get(), in, "w", work)) return fail(err.message());
  }
  if (auto err = pull(jsc.get(), worker ? mid : in, "c", consume)) return fail(err.message());
  std::vector<nt::SubPtr> ends;
  for (int e = 0; e < emitters; ++e) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, ce.get(), (done + std::to_string(e)).c_str()) != NATS_OK) {
      return fail("subscribing to the ends");
    }
    ends.emplace_back(sub);
  }
  // End notices are plain NATS messages and are lost if nobody is subscribed. The flush makes sure
  // the server knows these subscriptions before another connection publishes the first notice.
  natsConnection_Flush(ce.get());

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> stage_failures;
  // The stage threads share this list, hence the lock, and the cap of 10 keeps a repeating error
  // from filling it.
  auto stage_failed = [&](const std::string& why) {
    std::lock_guard lk(mu);
    if (stage_failures.size() < 10) stage_failures.push_back(why);
  };
  std::vector<std::thread> threads;
  for (auto& sub : work) {
    // The raw pointer is copied into the thread because the loop variable moves on; the vector
    // keeps owning the subscription until the threads are joined.
    threads.emplace_back([&, s = sub.get()] {
      while (!stop) {
        MsgList got;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // Takes up to 64 messages and waits at most 200 ms. A timeout is normal on an idle stage
        // and lets the thread look at stop again.
        const natsStatus st = natsSubscription_Fetch(&got.list, s, 64, 200, &jerr);
        if (st == NATS_TIMEOUT) continue;
        if (st != NATS_OK) {
          stage_failed(std::string("worker fetch: ") + natsStatus_GetText(st));
          continue;
        }
        for (int i = 0; i < got.list.Count; ++i) {
          natsMsg* m = got.list.Msgs[i];
          jsPubAck* pa = nullptr;
          const natsStatus ps =
              js_Publish(&pa, jsw.get(), mid.c_str(), natsMsg_GetData(m), natsMsg_GetDataLength(m), nullptr, &jerr);
          if (pa != nullptr) jsPubAck_Destroy(pa);
          if (ps != NATS_OK) {
            stage_failed(std::string("worker publish: ") + natsStatus_GetText(ps));
            continue;
          }
          // The ack follows the confirmed publish to the second stream. After a failed publish the
          // message stays unacked and can be delivered again, so it may pass twice but is not
          // dropped by this stage.
          natsMsg_Ack(m, nullptr);
        }
      }
    });
  }
  for (auto& sub : consume) {
    threads.emplace_back([&, s = sub.get()] {
      while (!stop) {
        MsgList got;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus st = natsSubscription_Fetch(&got.list, s, 64, 200, &jerr);
        if (st == NATS_TIMEOUT) continue;
        if (st != NATS_OK) {
          stage_failed(std::string("consumer fetch: ") + natsStatus_GetText(st));
          continue;
        }
        for (int i = 0; i < got.list.Count; ++i) {
          natsMsg* m = got.list.Msgs[i];
          if (natsMsg_GetDataLength(m) < static_cast<int>(sizeof(Header))) continue;
          natsMsg_Ack(m, nullptr);
          Header h;
          std::memcpy(&h, natsMsg_GetData(m), sizeof h);
          natsConnection_Publish(cc.get(), (done + std::to_string(h.emitter)).c_str(), &h, sizeof h);
        }
      }
    });
  }

  std::vector<std::mt19937_64> rngs;
  std::vector<uint32_t> seqs(static_cast<size_t>(emitters), 0);
  for (int e = 0; e < emitters; ++e) rngs.emplace_back(2000 + e);
  LoopResult r = ClosedLoop(emitters, warm_s, measure_s, [&](int e) -> Error {
    // Each emitter touches only its own sequence slot and generator, so neither needs a lock.
    const Header h{static_cast<uint32_t>(e), ++seqs[e]};
    std::string data = RandomBytes(rngs[e], kEnvelopeBytes);
    std::memcpy(&data[0], &h, sizeof h);
    jsPubAck* pa = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus ps =
        js_Publish(&pa, jse.get(), in.c_str(), data.data(), static_cast<int>(data.size()), nullptr, &jerr);
    if (pa != nullptr) jsPubAck_Destroy(pa);
    if (ps != NATS_OK) return Failed("publish", ps);
    // Notices with another number, such as a repeat of an earlier message, are dropped until the
    // awaited one arrives. Each wait lasts up to 30 s, after which the trip fails.
    for (;;) {
      natsMsg* m = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&m, ends[e].get(), 30000);
      if (s != NATS_OK) return Failed("waiting for the end", s);
      nt::MsgPtr held(m);
      Header got{};
      if (natsMsg_GetDataLength(m) == static_cast<int>(sizeof got)) std::memcpy(&got, natsMsg_GetData(m), sizeof got);
      if (got.seq == h.seq) return Error();
    }
  });
  // The stages must keep running until the closed loop has returned, or its last trips would never
  // end. The joins come before the failure list is read without its lock and before the
  // subscriptions used by the threads are destroyed.
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& f : stage_failures) r.failures.push_back(f);
  work.clear();
  consume.clear();
  ends.clear();
  js_DeleteStream(jse.get(), in_stream.c_str(), nullptr, nullptr);
  if (worker) js_DeleteStream(jse.get(), mid_stream.c_str(), nullptr, nullptr);
  return r;
}

namespace {

// The callback owns the message, so it is freed on return, after the publish has read its data. A
// message without a reply subject is ignored.
void Echo(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  nt::MsgPtr held(m);
  if (natsMsg_GetReply(m) != nullptr) {
    natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
  }
}

}  // namespace

// Returns the seconds for sending all items one at a time, each waiting for its echo. Connecting
// and subscribing are not timed, and the two connections make every item cross the server both
// ways.
utils::Result<double> JetStream::RequestReply(const std::vector<std::string>& items) {
  auto opts = nt::NewTlsOptions(url_, *certs_);
  nt::ConnPtr asker = nt::Connect(opts.get()), answerer = nt::Connect(opts.get());
  if (!asker || !answerer) return Error::New("could not connect to nats-server");
  natsSubscription* sub = nullptr;
  if (natsConnection_Subscribe(&sub, answerer.get(), "road.rr", Echo, nullptr) != NATS_OK) {
    return Error::New("could not subscribe the answerer");
  }
  nt::SubPtr held(sub);
  // Without this flush the first request could reach the server before the subscription and find
  // nobody to answer.
  natsConnection_Flush(answerer.get());
  const auto t0 = Clock::now();
  for (const auto& item : items) {
    natsMsg* reply = nullptr;
    const natsStatus s =
        natsConnection_Request(&reply, asker.get(), "road.rr", item.data(), static_cast<int>(item.size()), 30000);
    if (s != NATS_OK) return Failed("request", s);
    nt::MsgPtr r(reply);
    // Only the length of the echo is compared, which keeps the check cheap inside the timed loop.
    if (natsMsg_GetDataLength(reply) != static_cast<int>(item.size())) return Error::New("a reply of another size");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace vesk::bench::road
