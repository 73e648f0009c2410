// The embedded NATS server against the standard nats-server, same libnats
// client program, same run, loopback only. Prints one line per measure with
// the ratio (above 1.0: the embedded server does better). Each server runs
// in a process of its own, so that the resident sizes printed are the
// servers' own and not the clients' queues.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "natsserver/testing/support.h"

namespace {

using namespace vesk::natsserver::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each measure runs kRounds times per server, alternating, best kept: the
// machine is shared, and one disturbed round should not decide a line.
constexpr auto kPublishFor = 500ms;
constexpr int kRounds = 3;
constexpr int kLatencyRounds = 6;
constexpr auto kLatencyFor = 250ms;
constexpr auto kDrainFor = 5s;
constexpr auto kAdmissionCheck = 5ms;
constexpr auto kBystanderFor = 2s;
constexpr int64_t kBystanderMaxPending = 8 * 1024 * 1024;

struct Counter {
  std::atomic<int64_t> n{0};
  std::atomic<int64_t> last_ns{0};
};

void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* c = static_cast<Counter*>(closure);
  c->n.fetch_add(1, std::memory_order_relaxed);
  c->last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  natsMsg_Destroy(m);
}

// Publishes `size`-byte messages for a fixed time to `subs` subscribers
// (or one queue group of them) and returns the messages delivered per second.
// How a client program connects: plain, or TLS with the test certificates.
using Connector = std::function<ConnPtr()>;

Connector PlainTo(const std::string& url) {
  return [url] { return Connect(url); };
}

double Throughput(const Connector& connect, size_t size, int subs, bool queue) {
  std::vector<ConnPtr> conns;
  std::vector<SubPtr> handles;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < subs; ++i) {
    conns.push_back(connect());
    if (!conns.back()) return 0;
    counters.push_back(std::make_unique<Counter>());
    natsSubscription* s = nullptr;
    if (queue)
      natsConnection_QueueSubscribe(&s, conns.back().get(), "bench.data", "workers", OnMsg, counters.back().get());
    else
      natsConnection_Subscribe(&s, conns.back().get(), "bench.data", OnMsg, counters.back().get());
    natsSubscription_SetPendingLimits(s, -1, -1);
    handles.emplace_back(s);
    natsConnection_Flush(conns.back().get());
  }
  auto pub = connect();
  if (!pub) return 0;
  std::string payload(size, 'x');
  int64_t sent = 0;
  auto start = Clock::now();
  auto stop_at = start + kPublishFor;
  while (true) {
    for (int k = 0; k < 256; ++k) natsConnection_Publish(pub.get(), "bench.data", payload.data(), static_cast<int>(size));
    sent += 256;
    if (Clock::now() >= stop_at) break;
  }
  natsConnection_FlushTimeout(pub.get(), 10000);
  int64_t want = queue ? sent : sent * subs;
  auto drain_until = Clock::now() + kDrainFor;
  auto total = [&] {
    int64_t t = 0;
    for (auto& c : counters) t += c->n.load();
    return t;
  };
  while (total() < want && Clock::now() < drain_until) std::this_thread::sleep_for(1ms);
  int64_t last = 0;
  for (auto& c : counters) last = std::max(last, c->last_ns.load());
  double secs = std::chrono::duration<double>(Clock::time_point(Clock::duration(last)) - start).count();
  if (secs <= 0) return 0;
  return static_cast<double>(total()) / secs;
}

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

Latency RequestReply(const std::string& url) {
  // Send at once: without it the client's own flush delay hides the server's.
  auto opts = NewOptions(url);
  natsOptions_SetSendAsap(opts.get(), true);
  auto responder = Connect(opts.get());
  auto requester = Connect(opts.get());
  if (!responder || !requester) return {};
  natsSubscription* s = nullptr;
  natsConnection_Subscribe(
      &s, responder.get(), "bench.rpc",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        natsConnection_Publish(nc, natsMsg_GetReply(m), "ok", 2);
        natsMsg_Destroy(m);
      },
      nullptr);
  SubPtr sub(s);
  natsConnection_Flush(responder.get());
  std::vector<double> us;
  std::string body(128, 'r');
  auto stop_at = Clock::now() + kLatencyFor;
  while (Clock::now() < stop_at) {
    natsMsg* reply = nullptr;
    auto t0 = Clock::now();
    if (natsConnection_Request(&reply, requester.get(), "bench.rpc", body.data(), static_cast<int>(body.size()), 2000) != NATS_OK) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    natsMsg_Destroy(reply);
  }
  if (us.empty()) return {1e18, 1e18};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// SUB and UNSUB pairs per second, with the match cache full of the
// subjects this client published to: a change must not cost a sweep of it.
double SubUnsubRate(int port) {
  constexpr int kPairs = 100000;
  RawConn raw(port);
  std::string fill = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
  for (int i = 0; i < 1000; ++i) fill += "PUB cache." + std::to_string(i) + " 1\r\nx\r\n";
  raw.Send(fill + "PING\r\n");
  raw.ReadUntil("PONG\r\n", 5s);
  std::string churn;
  for (int i = 0; i < kPairs; ++i) churn += "SUB churn." + std::to_string(i) + " " + std::to_string(i) + "\r\nUNSUB " + std::to_string(i) + "\r\n";
  churn += "PING\r\n";
  auto t0 = Clock::now();
  raw.Send(churn);
  if (raw.ReadUntil("PONG\r\n", 60s).find("PONG") == std::string::npos) return 0;
  return kPairs / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Resident sizes in KiB read from /proc; -1 when the process is gone.
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = -1;
  if (!(in >> size >> resident)) return -1;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The embedded server in a child forked before any thread exists (libnats
// starts its threads later), driven over a pipe: one command line starts
// the server, the end of the pipe stops it.
class ServerProcess {
 public:
  // Forks; only before the first thread.
  ServerProcess() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The pipes of the other server processes: held here, their ends
      // would never close.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != to_child[0] && fd != from_child[1]) ::close(fd);
      Host(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid < 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    pid_ = pid;
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "plain", "tls\t<cert>\t<key>\t<client ca>" or "admission".
  bool Start(const std::string& command) {
    if (pid_ <= 0) {
      error_ = "fork failed";
      return false;
    }
    std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error_ = "server process gone";
      return false;
    }
    std::string reply = ReadLine(from_);
    if (reply.rfind("port ", 0) != 0) {
      error_ = reply.empty() ? "server process gone" : reply;
      return false;
    }
    port_ = std::atoi(reply.c_str() + 5);
    return port_ > 0;
  }
  // Shuts the server down and reaps the process; returns its peak resident
  // size in KiB.
  long Stop() {
    if (pid_ <= 0) return peak_kib_;
    ::close(to_);
    ::close(from_);
    rusage ru{};
    int status = 0;
    if (::wait4(pid_, &status, 0, &ru) == pid_) peak_kib_ = ru.ru_maxrss;
    pid_ = -1;
    return peak_kib_;
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string url(bool tls = false) const { return (tls ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(port_); }

 private:
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  [[noreturn]] static void Host(int in, int out) {
    int rc = 0;
    try {
      auto fields = Fields(ReadLine(in));
      TestOptions o;
      if (!fields.empty() && fields[0] == "tls" && fields.size() == 4) {
        o.tls_cert = fields[1];
        o.tls_key = fields[2];
        o.tls_client_ca = fields[3];
      } else if (!fields.empty() && fields[0] == "bystander") {
        o.io_threads = 1;  // the bystander shares the publisher's loop
        o.max_pending = kBystanderMaxPending;
      } else if (!fields.empty() && fields[0] == "admission") {
        o.admission_timeout = 30s;
        o.admission = MakeAdmission([](const vesk::natsserver::AdmissionRequest&) {
          std::this_thread::sleep_for(kAdmissionCheck);
          return vesk::natsserver::AdmissionDecision::Unrestricted();
        });
      }
      TestServer server(Mode::kEmbedded, o);
      std::string reply = server.ok() ? "port " + std::to_string(server.port()) + "\n" : "error " + server.error() + "\n";
      (void)!::write(out, reply.data(), reply.size());
      char c;
      while (::read(in, &c, 1) > 0) {
      }
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }

  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
      if (c == '\t') out.emplace_back();
      else out.back() += c;
    }
    return out;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int port_ = -1;
  long peak_kib_ = -1;
  std::string error_;
};

// The processes whose parent is this one.
std::set<pid_t> Children() {
  std::set<pid_t> out;
  auto self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');  // the command name may hold anything
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      out.insert(std::atoi(name.c_str()));
  }
  return out;
}

// The reference server's process: the child running the reference binary
// that was not among `known`.
pid_t ReferenceChild(const std::set<pid_t>& known) {
  pid_t found = -1;
  for (pid_t pid : Children()) {
    if (known.count(pid)) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "nats-server") found = std::max(found, pid);
  }
  return found;
}

// Samples the resident size of the servers while a line runs: the highest
// value seen per process since the last Reset.
class RssSampler {
 public:
  explicit RssSampler(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (auto p : pids_) max_[p] = 0;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        {
          std::lock_guard lock(mu_);
          for (auto p : pids_) max_[p] = std::max(max_[p], ResidentKiB(p));
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    for (auto p : pids_) max_[p] = ResidentKiB(p);
  }
  long Max(pid_t pid) {
    std::lock_guard lock(mu_);
    return std::max(max_[pid], ResidentKiB(pid));
  }

 private:
  std::vector<pid_t> pids_;
  std::mutex mu_;
  std::map<pid_t, long> max_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string PeakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

void Line(const char* what, double ours, double ref, const char* unit, double scale, bool lower_is_better = false) {
  double ratio = lower_is_better ? (ours > 0 ? ref / ours : 0) : (ref > 0 ? ours / ref : 0);
  std::printf("%-28s embedded %10.2f %-8s reference %10.2f %-8s ratio %.2fx\n", what, ours / scale, unit, ref / scale, unit, ratio);
  std::fflush(stdout);
}

// Resident sizes in KiB, printed in MiB; the smaller is better.
void MemLine(const std::string& what, long ours_kib, long ref_kib) {
  Line(what.c_str(), static_cast<double>(ours_kib), static_cast<double>(ref_kib), "MiB", 1024, true);
}

// Both servers with the same certificate; the client trusts it and
// presents none.
void TlsLines(ServerProcess& ours) {
  TestCerts certs;
  if (!certs.ok) {
    std::printf("TLS lines skipped: %s\n", certs.error.c_str());
    return;
  }
  TestOptions o;
  o.tls_cert = certs.server_cert;
  o.tls_key = certs.server_key;
  o.tls_client_ca = certs.client_ca;
  bool started = ours.Start("tls\t" + certs.server_cert + "\t" + certs.server_key + "\t" + certs.client_ca);
  auto known = Children();
  TestServer ref(Mode::kReference, o);
  pid_t ref_pid = ReferenceChild(known);
  if (!started || !ref.ok() || ref_pid <= 0) {
    std::printf("TLS lines skipped: a server did not start: %s %s\n", ours.error().c_str(), ref.error().c_str());
    return;
  }
  RssSampler rss({ours.pid(), ref_pid});
  MemLine("TLS server RSS idle", ResidentKiB(ours.pid()), ResidentKiB(ref_pid));
  auto tls_to = [&certs](const std::string& url) -> Connector {
    return [&certs, url] {
      auto opts = NewTlsOptions(url, certs);
      return Connect(opts.get());
    };
  };
  struct Case {
    const char* name;
    size_t size;
    double scale;
    const char* unit;
    bool bytes;
  };
  const Case cases[] = {
      {"TLS pub->sub 128 B", 128, 1e6, "M msg/s", false},
      {"TLS pub->sub 100 KB", 100 * 1024, 1e6, "MB/s", true},
  };
  std::vector<std::pair<std::string, std::pair<long, long>>> mem;
  for (const auto& c : cases) {
    double a = 0, b = 0;
    rss.Reset();
    for (int r = 0; r < kRounds; ++r) {
      a = std::max(a, Throughput(tls_to(ours.url(true)), c.size, 1, false));
      b = std::max(b, Throughput(tls_to(ref.url()), c.size, 1, false));
    }
    if (c.bytes) {
      a *= static_cast<double>(c.size);
      b *= static_cast<double>(c.size);
    }
    Line(c.name, a, b, c.unit, c.scale);
    mem.push_back({std::string("RSS ") + c.name, {rss.Max(ours.pid()), rss.Max(ref_pid)}});
  }
  for (const auto& [what, kib] : mem) MemLine(what, kib.first, kib.second);
  long ref_peak = StatusKiB(ref_pid, "VmHWM");
  MemLine("TLS server peak RSS", ours.Stop(), ref_peak);
}

// 1000 connections whose admission takes 5 ms each: the decisions run side
// by side, so the whole takes a fraction of 1000 x 5 ms. The reference
// figure is that serial sum.
void AdmissionLine(ServerProcess& ours) {
  constexpr int kConns = 1000;
  constexpr auto kCheck = kAdmissionCheck;
  if (!ours.Start("admission")) {
    std::printf("admission line skipped: %s\n", ours.error().c_str());
    return;
  }
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.reserve(kConns);
  auto start = Clock::now();
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(ours.port()));
    conns.back()->Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  }
  int admitted = 0;
  for (auto& c : conns)
    if (c->ReadUntil("PONG\r\n", 10s).find("PONG") != std::string::npos) ++admitted;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double serial = static_cast<double>(kConns) * std::chrono::duration<double, std::milli>(kCheck).count();
  std::printf("%-28s embedded %10.2f %-8s serial    %10.2f %-8s ratio %.2fx (%d/%d admitted)\n", "admission 1000 x 5 ms", ms,
              "ms", serial, "ms", ms > 0 ? serial / ms : 0, admitted, kConns);
  conns.clear();
  std::printf("admission server peak RSS (1000 connections): %.2f MiB\n", static_cast<double>(ours.Stop()) / 1024);
  std::fflush(stdout);
}

}  // namespace

// The slowest PING round trip, in microseconds, of a client beside a
// publisher that floods a subscriber which never reads (and is cut off in
// the end): that subscriber must hold up no one else.
double BystanderWorstRoundTrip(int port, const std::string& url) {
  const std::string connect = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
  RawConn slow(port);
  slow.Send(connect + "SUB flood 1\r\nPING\r\n");
  slow.ReadUntil("PONG\r\n", 2s);
  RawConn bystander(port);
  bystander.Send(connect + "PING\r\n");
  bystander.ReadUntil("PONG\r\n", 2s);
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    auto nc = Connect(url);
    std::string msg(1024, 'b');
    auto end = Clock::now() + kBystanderFor;
    while (Clock::now() < end)
      for (int i = 0; i < 256; ++i) natsConnection_Publish(nc.get(), "flood", msg.data(), static_cast<int>(msg.size()));
    natsConnection_FlushTimeout(nc.get(), 60000);
    done = true;
  });
  double worst = 0;
  while (!done.load()) {
    auto t0 = Clock::now();
    bystander.Send("PING\r\n");
    std::string got = bystander.ReadUntil("PONG\r\n", 60s);
    // The standard server pings new clients early on.
    if (got.find("PING\r\n") != std::string::npos) bystander.Send("PONG\r\n");
    worst = std::max(worst, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (got.find("PONG\r\n") == std::string::npos) break;
  }
  publisher.join();
  return worst;
}

void BystanderLine(ServerProcess& ours) {
  if (!ours.Start("bystander")) {
    std::printf("bystander line skipped: %s\n", ours.error().c_str());
    return;
  }
  TestOptions o;
  o.max_pending = kBystanderMaxPending;
  TestServer ref(Mode::kReference, o);
  if (!ref.ok()) {
    std::printf("bystander line skipped: %s\n", ref.error().c_str());
    return;
  }
  double a = BystanderWorstRoundTrip(ours.port(), ours.url());
  double b = BystanderWorstRoundTrip(ref.port(), ref.url());
  Line("bystander PING, slow sub", a, b, "ms", 1000, true);
  ours.Stop();
}

int main() {
  if (!ReferenceAvailable()) {
    std::printf("natsserver bench: /usr/sbin/nats-server is not installed; nothing to compare\n");
    return 0;
  }
  // Every embedded server's process is forked now, while this one has no
  // thread yet.
  ServerProcess ours, tls_ours, admission_ours, bystander_ours;
  bool started = ours.Start("plain");
  auto known = Children();
  TestServer ref(Mode::kReference, {});
  pid_t ref_pid = ReferenceChild(known);
  if (!started || !ref.ok() || ref_pid <= 0) {
    std::printf("natsserver bench: a server did not start: %s %s\n", ours.error().c_str(), ref.error().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> mem;
  RssSampler rss({ours.pid(), ref_pid});
  MemLine("server RSS idle", ResidentKiB(ours.pid()), ResidentKiB(ref_pid));
  struct Case {
    const char* name;
    size_t size;
    int subs;
    bool queue;
    double scale;
    const char* unit;
    bool bytes;
  };
  Case cases[] = {
      {"pub->sub 128 B", 128, 1, false, 1e6, "M msg/s", false},
      {"pub->sub 100 KB", 100 * 1024, 1, false, 1e6, "MB/s", true},
      {"fan-out 1->4 128 B", 128, 4, false, 1e6, "M msg/s", false},
      {"queue group of 4 128 B", 128, 4, true, 1e6, "M msg/s", false},
  };
  for (auto& c : cases) {
    double a = 0, b = 0;
    rss.Reset();
    for (int r = 0; r < kRounds; ++r) {
      a = std::max(a, Throughput(PlainTo(ours.url()), c.size, c.subs, c.queue));
      b = std::max(b, Throughput(PlainTo(ref.url()), c.size, c.subs, c.queue));
    }
    if (c.bytes) {
      a *= static_cast<double>(c.size);
      b *= static_cast<double>(c.size);
    }
    Line(c.name, a, b, c.unit, c.scale);
    mem.push_back({std::string("RSS ") + c.name, {rss.Max(ours.pid()), rss.Max(ref_pid)}});
  }
  rss.Reset();
  Latency la{1e18, 1e18}, lb{1e18, 1e18};
  // Latency suffers most from a busy machine: more, shorter rounds, and
  // the order alternates so that neither server always goes first.
  for (int r = 0; r < kLatencyRounds; ++r) {
    Latency x, y;
    if (r % 2) {
      y = RequestReply(ref.url());
      x = RequestReply(ours.url());
    } else {
      x = RequestReply(ours.url());
      y = RequestReply(ref.url());
    }
    la = {std::min(la.median_us, x.median_us), std::min(la.p99_us, x.p99_us)};
    lb = {std::min(lb.median_us, y.median_us), std::min(lb.p99_us, y.p99_us)};
  }
  Line("request-reply median", la.median_us, lb.median_us, "us", 1, true);
  Line("request-reply p99", la.p99_us, lb.p99_us, "us", 1, true);
  mem.push_back({"RSS request-reply", {rss.Max(ours.pid()), rss.Max(ref_pid)}});
  {
    double a = 0, b = 0;
    for (int r = 0; r < kRounds; ++r) {
      a = std::max(a, SubUnsubRate(ours.port()));
      b = std::max(b, SubUnsubRate(ref.port()));
    }
    Line("SUB+UNSUB, cache full", a, b, "K pair/s", 1e3);
  }
  // Each server's own memory: the highest resident size sampled during each
  // line, then the peak over all the lines above.
  for (const auto& [what, kib] : mem) MemLine(what, kib.first, kib.second);
  long ref_peak = StatusKiB(ref_pid, "VmHWM");
  MemLine("server peak RSS", ours.Stop(), ref_peak);
  TlsLines(tls_ours);
  AdmissionLine(admission_ours);
  BystanderLine(bystander_ours);
  std::printf("peak RSS of this process (the libnats clients; the servers run apart): %s\n", PeakRSS().c_str());
  return 0;
}
