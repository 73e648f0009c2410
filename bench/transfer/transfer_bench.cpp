// Envelope transfer through the built veskd serve on a private database:
// MB/s of SendEnvelope of a generated envelope (51200-byte chunks made as
// they are read) and of RetrieveEnvelope draining its items as they come,
// beside a bare libnats request/reply loop of 768000-byte requests over TLS
// on an embedded server, in the same run; the sender and the reader each
// run in a process of their own and print their peak resident size, for
// 20 MB and for 100 MB (memory should not grow with the envelope). A third
// process sends the same envelope from a writer that feeds its message
// during the send as fast as it can, faster than the bus: its peak, beside
// the generated message's, shows what the sender holds of the unsent part.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "client/api/fragments_builder.h"
#include "client/envelope/message.h"
#include "client/envelope_receiver.h"
#include "client/envelope_sender.h"
#include "natsserver/server.h"
#include "services/testing/client.h"
#include "services/testing/generated_message.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "testutils/pki/pki.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Error;
namespace st = vesk::services::testing;
namespace client = vesk::client;
using Clock = std::chrono::steady_clock;

constexpr const char* kType = "bench.transfer";
constexpr size_t kRequest = 768000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double MB(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- The two child roles: argv = role dir port account-file size envelope [user-id]

struct Role {
  std::string dir;
  st::Endpoint at;
  st::ClientAccount account;
  uint64_t bytes = 0;
  vesk::api::UUID envelope;
  std::string actor;  // sender: the emitter's ID; reader: the user's account ID
};

Role ReadRole(char** argv) {
  Role r;
  r.dir = argv[2];
  r.at.port = std::atoi(argv[3]);
  r.at.ca_pem = Slurp(r.dir + "/certs/ServerCA.crt");
  const std::string base = argv[4];
  r.account.id = vesk::api::MustUUIDFromString(Slurp(base + ".id"));
  r.account.name = Slurp(base + ".name");
  r.account.type = static_cast<vesk::Account_Type>(std::atoi(Slurp(base + ".type").c_str()));
  r.account.cert_pem = Slurp(base + ".crt");
  r.account.key_pem = Slurp(base + ".key");
  r.bytes = std::strtoull(argv[5], nullptr, 10);
  r.envelope = vesk::api::MustUUIDFromString(argv[6]);
  r.actor = argv[7];
  return r;
}

// feed: the message is written by a task of its own during the send, one
// 51200-byte chunk after the other without a pause; else it is generated
// as it is read.
int Sender(char** argv, bool feed) {
  Role r = ReadRole(argv);
  auto c = st::ConnectClient(r.at, r.account, r.dir);
  if (!c.ok()) {
    std::fprintf(stderr, "sender: %s\n", c.error().message().c_str());
    return 1;
  }
  const uint64_t chunks = r.bytes / vesk::envelope::DefaultChunkSize;
  vesk::envelope::MessagePtr m;
  std::thread writer;
  if (feed) {
    auto w = vesk::envelope::NewMessageChunkWriter(kType);
    if (!w.ok()) {
      std::fprintf(stderr, "sender: %s\n", w.error().message().c_str());
      return 1;
    }
    m = w->message;
    writer = std::thread([w = w->writer, chunks] {
      const std::string chunk(vesk::envelope::DefaultChunkSize, 'f');
      for (uint64_t i = 0; i < chunks; ++i) {
        if (w->Write(chunk)) return;
      }
      (void)w->Close();
    });
  } else {
    m = std::make_shared<st::GeneratedMessage>(kType, *vesk::api::UUIDV4(), vesk::envelope::DefaultChunkSize, chunks);
  }
  auto env = vesk::envelope::NewEnvelopeWithID({m}, r.envelope);
  const auto actor = vesk::api::MustUUIDFromString(r.actor);
  // Time spent waiting on the broker, apart from the conversion's own.
  double in_broker = 0;
  auto send = [cl = *c, actor, &in_broker](const Context& ctx, client::FragmentPtr f) {
    const auto t = Clock::now();
    auto r = cl->SendEnvelopeFragment(ctx, actor, nullptr, "default", std::move(f));
    in_broker += Seconds(t);
    return r;
  };
  const auto start = Clock::now();
  Error err = client::SendEnvelope(Context::Background(), env, vesk::api::EnvelopeMaxSize,
                                   client::EnvelopeSenderDefaultDelay, client::DefaultMaxChunksByFragment, send);
  const double s = Seconds(start);
  if (writer.joinable()) writer.join();
  if (err) {
    std::fprintf(stderr, "sender: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f %ld %.3f\n", MB(chunks * vesk::envelope::DefaultChunkSize) / s, vesk::bench::HighWaterKiB(),
              in_broker / s);
  return 0;
}

int Reader(char** argv) {
  Role r = ReadRole(argv);
  auto c = st::ConnectClient(r.at, r.account, r.dir);
  if (!c.ok()) {
    std::fprintf(stderr, "reader: %s\n", c.error().message().c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto rec = (*c)->RetrieveEnvelope(Context::Background(), "account", r.actor, r.envelope);
  if (!rec->WaitEventTypes(60s)) {
    std::fprintf(stderr, "reader: no event types: %s\n", rec->LastError().message().c_str());
    return 1;
  }
  auto items = rec->GetItemChan(kType);
  uint64_t got = 0;
  while (auto item = items->Next()) got += (*item)->size();
  const double s = Seconds(start);
  if (!rec->WaitCompletion(60s) || rec->Status() != vesk::EnvelopeAck::ACCEPTED || got != r.bytes) {
    std::fprintf(stderr, "reader: %llu of %llu bytes, status %d: %s\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(r.bytes), static_cast<int>(rec->Status()),
                 rec->LastError().message().c_str());
    return 1;
  }
  std::printf("%.3f %ld 0\n", MB(got) / s, vesk::bench::HighWaterKiB());
  return 0;
}

// Runs this program in a role; its one output line: MB/s and peak KiB.
bool Child(const std::vector<std::string>& args, double& mbps, long& peak_kib, double& waiting,
           const std::string& dir) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir + "/" + args[0] + ".out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "transfer bench: %s ended with status %d (signal %d)\n", args[0].c_str(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return false;
  }
  std::istringstream in(Slurp(out));
  return static_cast<bool>(in >> mbps >> peak_kib >> waiting);
}

// ---- The reference: requests of 768000 bytes answered by a second
// connection, over TLS, on an embedded server.

#define NATS_OK(call)                                                                     \
  do {                                                                                    \
    natsStatus s_ = (call);                                                               \
    if (s_ != NATS_OK) throw vesk::utils::Exception(std::string(#call) + ": " + natsStatus_GetText(s_)); \
  } while (0)

void Reply(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_PublishString(nc, natsMsg_GetReply(msg), "ok");
  natsMsg_Destroy(msg);
}

double ReferenceMBps(double seconds) {
  const auto ca = vesk::testutils::MakeCA("localhost,127.0.0.1");
  vesk::natsserver::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.tls.cert_pem = ca.cert_pem;
  o.tls.key_pem = ca.key_pem;
  std::string error;
  auto server = vesk::natsserver::Server::Create(o, &error);
  if (!server || !server->Start() || !server->ReadyForConnections(10s)) {
    throw vesk::utils::Exception("embedded server: " + error);
  }
  const std::string url = "tls://localhost:" + std::to_string(server->port());
  auto connect = [&](natsConnection** nc) {
    natsOptions* opts = nullptr;
    NATS_OK(natsOptions_Create(&opts));
    NATS_OK(natsOptions_SetURL(opts, url.c_str()));
    NATS_OK(natsOptions_SetSecure(opts, true));
    NATS_OK(natsOptions_SetCATrustedCertificates(opts, ca.cert_pem.c_str()));
    NATS_OK(natsOptions_SetExpectedHostname(opts, "localhost"));
    NATS_OK(natsConnection_Connect(nc, opts));
    natsOptions_Destroy(opts);
  };
  natsConnection *requester = nullptr, *replier = nullptr;
  connect(&requester);
  connect(&replier);
  natsSubscription* sub = nullptr;
  NATS_OK(natsConnection_Subscribe(&sub, replier, "bench.reference", Reply, nullptr));
  NATS_OK(natsConnection_Flush(replier));
  const std::string payload(kRequest, 'x');
  auto one = [&] {
    natsMsg* reply = nullptr;
    NATS_OK(natsConnection_Request(&reply, requester, "bench.reference", payload.data(),
                                   static_cast<int>(payload.size()), 5000));
    natsMsg_Destroy(reply);
  };
  for (int i = 0; i < 20; ++i) one();  // warm-up
  uint64_t n = 0;
  const auto start = Clock::now();
  while (Seconds(start) < seconds) {
    one();
    ++n;
  }
  const double mbps = MB(n * kRequest) / Seconds(start);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(requester);
  natsConnection_Destroy(replier);
  server->Shutdown();
  return mbps;
}

// ---- The daemon and its accounts, through the fixture of the tests.

class Daemon : public st::ServeFixture {
 public:
  Daemon() : ServeFixture("/tmp/vesk-transfer-bench.") {}
  void TestBody() override {}

  // False (with the reason printed) when a step failed.
  bool Start() {
    SetUp();
    if (IsSkipped() || HasFailure()) return false;
    emitter = NewAccount("bench-em", vesk::Account::ACTOR,
                         {{"em", vesk::Actor::EMITTER}, {"consumer", vesk::Actor::CONSUMER}});
    user = NewAccount("bench-user", vesk::Account::USER);
    if (!emitter || !user) return false;
    auto p = st::ActivatePipeline(*storages_, "bench", st::EmitterConsumerPipeline("em", "consumer", {kType}));
    if (!p.ok()) {
      std::fprintf(stderr, "pipeline: %s\n", p.error().message().c_str());
      return false;
    }
    Serve();
    if (HasFailure()) return false;
    Write("em", *emitter);
    Write("user", *user);
    return true;
  }
  void Stop() { TearDown(); }

  std::string Dir() const { return dir_; }
  int Port() const { return nats_port_; }

  std::unique_ptr<st::TestAccount> emitter, user;

 private:
  void Write(const std::string& base, const st::TestAccount& a) {
    const std::string path = dir_ + "/" + base;
    std::ofstream(path + ".id") << a.ID().String();
    std::ofstream(path + ".name") << a.account().name();
    std::ofstream(path + ".type") << static_cast<int>(a.account().type());
    std::ofstream(path + ".crt") << a.account().cert();
    std::ofstream(path + ".key") << a.KeyPEM();
  }
};

int Orchestrate() {
  if (vesk::bench::TestDSN("transfer") == nullptr) return 0;
  Daemon d;
  if (!d.Start()) {
    std::fprintf(stderr, "transfer bench: the daemon did not start\n");
    d.Stop();
    return 1;
  }
  const std::string port = std::to_string(d.Port());
  const std::string em = d.emitter->ActorID("em").String();
  const std::string user = d.user->ID().String();
  int rc = 0;
  double send100 = 0, read100 = 0;
  long send_kib100 = 0, feed_kib20 = 0, feed_kib100 = 0;
  for (uint64_t mb : {20, 100}) {
    const uint64_t bytes = mb * 1024 * 1024 / vesk::envelope::DefaultChunkSize * vesk::envelope::DefaultChunkSize;
    const std::string size = std::to_string(bytes);
    const std::string id = vesk::api::UUIDV4()->String();
    double send_mbps = 0, read_mbps = 0;
    long send_kib = 0, read_kib = 0;
    double send_waiting = 0, unused = 0;
    const std::string fed = vesk::api::UUIDV4()->String();
    double feed_mbps = 0;
    long feed_kib = 0;
    if (!Child({"send", d.Dir(), port, d.Dir() + "/em", size, id, em}, send_mbps, send_kib, send_waiting, d.Dir()) ||
        !Child({"read", d.Dir(), port, d.Dir() + "/user", size, id, user}, read_mbps, read_kib, unused, d.Dir()) ||
        !Child({"feed", d.Dir(), port, d.Dir() + "/em", size, fed, em}, feed_mbps, feed_kib, unused, d.Dir())) {
      std::fprintf(stderr, "transfer bench: a %llu MB child failed\n", static_cast<unsigned long long>(mb));
      rc = 1;
      break;
    }
    std::printf(
        "transfer %3llu MiB envelope: send %.1f MB/s (peak RSS %.1f MiB, %.0f%% of the time waiting on the broker), "
        "read %.1f MB/s (peak RSS %.1f MiB)\n",
        static_cast<unsigned long long>(mb), send_mbps, send_kib / 1024.0, send_waiting * 100, read_mbps,
        read_kib / 1024.0);
    std::printf("transfer %3llu MiB envelope fed by a writer during the send: %.1f MB/s, peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(mb), feed_mbps, feed_kib / 1024.0);
    std::fflush(stdout);
    send100 = send_mbps;
    read100 = read_mbps;
    (mb == 20 ? feed_kib20 : feed_kib100) = feed_kib;
    if (mb == 100) send_kib100 = send_kib;
  }
  d.Stop();
  if (rc != 0) return rc;
  const double ref = ReferenceMBps(3.0);
  std::printf(
      "transfer 100 MiB: send %.1f MB/s, read %.1f MB/s; bare libnats request/reply of 768000 bytes over TLS: %.1f "
      "MB/s; ratio send %.3f, read %.3f\n",
      send100, read100, ref, send100 / ref, read100 / ref);
  std::printf(
      "sender peak RSS fed by a writer: 100 MiB %.1f MiB, 20 MiB %.1f MiB (ratio %.2f); beside the generated "
      "message's 100 MiB %.1f MiB (ratio %.2f)\n",
      feed_kib100 / 1024.0, feed_kib20 / 1024.0, static_cast<double>(feed_kib100) / feed_kib20,
      send_kib100 / 1024.0, static_cast<double>(feed_kib100) / send_kib100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A child ends at once: the tasks of its client may still be winding
    // down, and nothing of theirs is needed any more.
    auto end = [](int rc) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(rc);
    };
    if (argc >= 8 && std::string(argv[1]) == "send") end(Sender(argv, false));
    if (argc >= 8 && std::string(argv[1]) == "feed") end(Sender(argv, true));
    if (argc >= 8 && std::string(argv[1]) == "read") end(Reader(argv));
    return Orchestrate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer bench: %s\n", e.what());
    return 1;
  }
}
