// Hostile accounts on the built veskd over TLS: an actor account holding
// its own certificate tries to read, write, end and listen where another
// account's processes live, to act as an operator, and to take another
// account's actor names; an anonymous client tries anything but
// registering; and a foreign client (the JavaScript nats package, and the
// protocol by hand through the gateway's web-socket bridge) tries the same,
// and names the daemon's own subjects or another account's as its reply
// subject. Every attempt must be refused, with the service's error or a
// permission violation, and must leave the database as it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include <nats/nats.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/control/control.pb.h"
#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "client/utils/base64.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/registration.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "services/testing/vesk_http.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"
#include "storage/sql/password.h"
#include "testutils/program/program.h"
#include "utils/time.h"

namespace vesk::services::testing {
namespace {

using nlohmann::json;
using server::testing::Has;

// A connection with the account's certificate (or an anonymous one) that
// tells the server's answer to each publication or subscription. The
// client records a permission violation as its last error when the -ERR
// arrives, and the server sends it before the answer to the next PING: so
// after a flush, an unchanged last error means the server let it through.
class WatchedConn {
 public:
  static std::unique_ptr<WatchedConn> Open(const Endpoint& at, const std::string& dir, const std::string& tag,
                                           const std::string& cert_pem, const std::string& key_pem) {
    auto co = TLSOptions(at, tag + "@3.0");
    if (!cert_pem.empty()) {
      co.cert_file = dir + "/" + tag + ".crt";
      co.key_file = dir + "/" + tag + ".key";
      std::ofstream(co.cert_file) << cert_pem;
      std::ofstream(co.key_file) << key_pem;
    } else {
      co.user = tag;
    }
    // Set, so that the violations are not printed by the client.
    co.on_error = [](const std::string&, const std::string&) {};
    auto nc = busrpc::NatsConn::Connect(co);
    EXPECT_TRUE(nc.ok()) << nc.error().message();
    if (!nc.ok()) return nullptr;
    auto w = std::unique_ptr<WatchedConn>(new WatchedConn());
    w->nc = *nc;
    return w;
  }
  ~WatchedConn() {
    if (nc) nc->Close();
  }

  // The violation text, or empty when the server kept quiet.
  std::string Publish(const std::string& subject) {
    const std::string before = LastError();
    EXPECT_FALSE(nc->Publish(subject, "x"));
    return Outcome(before);
  }
  std::string Subscribe(const std::string& subject) {
    const std::string before = LastError();
    auto sub = nc->SubscribeSync(subject);
    EXPECT_TRUE(sub.ok()) << subject;
    if (sub.ok()) subs_.push_back(std::move(sub).value());
    return Outcome(before);
  }

  std::shared_ptr<busrpc::NatsConn> nc;

 private:
  WatchedConn() = default;
  std::string LastError() {
    const char* text = nullptr;
    natsConnection_GetLastError(nc->raw(), &text);
    return text ? text : "";
  }
  std::string Outcome(const std::string& before) {
    EXPECT_FALSE(nc->Flush(std::chrono::seconds(10)));
    std::string after = LastError();
    return after == before ? "" : after;
  }
  std::vector<std::unique_ptr<busrpc::Subscription>> subs_;
};

std::string Violation(const std::string& what, const std::string& subject) {
  return "Permissions Violation for " + what + " \"" + subject + "\"";
}

class HostileTest : public ServeFixture {
 protected:
  HostileTest() : ServeFixture("/tmp/vesk-hostile.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // B: emitter E, worker W, consumer C on pipeline "line" (vesk.test).
    b = NewLineAccount();
    ASSERT_TRUE(b);
    // A: actors of each kind, with a pipeline of its own.
    a = NewAccount("intruder", vesk::Account::ACTOR,
                   {{"E2", vesk::Actor::EMITTER}, {"W2", vesk::Actor::WORKER}, {"C2", vesk::Actor::CONSUMER}});
    ASSERT_TRUE(a);
    auto p = ActivatePipeline(*storages_, "line2", LinePipeline("E2", "W2", "C2", "vesk.intruder"));
    ASSERT_TRUE(p.ok()) << p.error().message();
    user = NewAccount("operator", vesk::Account::USER);
    ASSERT_TRUE(user);
    Serve();
    ASSERT_FALSE(b->Connect(At()));
    ASSERT_FALSE(a->Connect(At()));
    ASSERT_FALSE(user->Connect(At()));

    // B's envelope, accepted, and B's worker's job on it, left RUNNING (no
    // actor of B is online, so the director hands it to nobody).
    envelope = NewID();
    fragments = Fragments(envelope, "vesk.test", 2, 100);
    ASSERT_FALSE(Emit(b->Broker("E"), fragments));
    vesk::ProcessFilter f;
    f.add_triggerenvelopeid(envelope.ToBytes());
    auto found = storages_->processes->Query(ctx, f);
    ASSERT_EQ(found.size(), 1u);
    process = found.front().ID;
    bJob = storage::JobID{process, storage::ProcessNode{b->ActorID("W"), "w"}};
    ASSERT_TRUE(Eventually([&] {
      for (const auto& j : storages_->jobs->ListJobByProcess(ctx, process)) {
        if (j.Node == bJob.Node) return true;
      }
      return false;
    }));
    storage::JobState st = storages_->jobs->GetState(ctx, bJob);
    st.Status = vesk::ActorProcessingState::RUNNING;
    st.EnvelopeIDs = {envelope};
    storages_->jobs->SetState(ctx, bJob, st);
  }

  // Every table, its rows in one text; tables that the daemon's own loops
  // keep touching (presence, metrics) are compared on what an intruder
  // could change.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    const std::string tables = storages_->Raw(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
    std::stringstream ss(tables);
    for (std::string t; std::getline(ss, t, ',');) {
      std::string rows = "t";
      if (t == "actor") rows = "(t.id, t.name, t.account_id, t.kind, t.status, t.role)";
      out[t] = storages_->Raw("SELECT count(*) || ' ' || coalesce(md5(string_agg(" + rows +
                              "::text, '|' ORDER BY " + rows + "::text)), '') FROM \"" + t + "\" t");
    }
    return out;
  }

  void ExpectUnchanged(const std::map<std::string, std::string>& before) {
    auto after = Snapshot();
    for (const auto& [table, rows] : before) EXPECT_EQ(after[table], rows) << "table " << table << " changed";
  }

  vesk::OutputRequest IntoBsProcess(const api::UUID& out_envelope) {
    vesk::OutputRequest r = OutputOf(Fragments(out_envelope, "vesk.result", 1, 10)[0], "default");
    r.mutable_context()->set_processid(process.ToBytes());
    r.mutable_context()->set_nodeid("w");
    return r;
  }

  vesk::EnvelopePosition StartOf(const api::UUID& id) {
    vesk::EnvelopePosition pos;
    pos.set_envelopeid(id.ToBytes());
    return pos;
  }

  utils::Context ctx = utils::Context::Background();
  std::unique_ptr<TestAccount> a, b, user;
  api::UUID envelope, process;
  std::vector<vesk::Envelope> fragments;
  storage::JobID bJob;
};

TEST_F(HostileTest, AnActorAccountIsRefusedWhatBelongsToAnother) {
  // The stubs of A's own actors, on subjects A may use.
  api::Client& A = *a->bus.api;
  const std::string W2 = a->ActorID("W2").String(), E2 = a->ActorID("E2").String(),
                    C2 = a->ActorID("C2").String();
  auto before = Snapshot();

  // Reading B's envelope as any of A's actors.
  for (const std::string& actor : {W2, E2, C2}) {
    auto err = A.EnvelopeStorage->Retrieve(ctx, "actor", actor, StartOf(envelope), [](auto&, auto&) {
      ADD_FAILURE() << "a fragment of B's envelope reached A";
    });
    EXPECT_EQ(RPCFailure(err), "CLIENT: permission denied");
  }

  // Outputs and closes into B's process, as A's worker.
  const api::UUID injected = NewID();
  auto ack = a->Broker("W2").Output(IntoBsProcess(injected));
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "no job of actor " + W2 + " for node w of process " + process.String());
  vesk::OutputRequest close = IntoBsProcess(injected);
  close.set_close(true);
  ack = a->Broker("W2").Output(close);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);

  // Ending B's job, or writing into its process's log.
  vesk::ActorProcessingState end;
  end.mutable_context()->set_processid(process.ToBytes());
  end.mutable_context()->set_nodeid("w");
  end.set_status(vesk::ActorProcessingState::SUCCESS);
  end.add_messages()->set_text("ended by an intruder");
  const storage::JobID none{process, storage::ProcessNode{a->ActorID("W2"), "w"}};
  const std::string noJob = "CLIENT: no such job: " + none.String();
  EXPECT_EQ(RPCFailure(A.Director->ProcessingEnd(W2, end)), noJob);
  vesk::ActorLogRequest log;
  *log.mutable_context() = end.context();
  log.add_messages()->set_text("written by an intruder");
  log.mutable_messages(0)->set_level(vesk::LogLevel::ERROR);
  EXPECT_EQ(RPCFailure(A.Director->Log(W2, log)), noJob);

  // B's process through the process-state service, as A's emitter.
  vesk::GetEnvelopeStateRequest state;
  state.set_id(envelope.ToBytes());
  EXPECT_FALSE(A.ProcessState->GetEnvelopeState(E2, state).ok());
  vesk::AckResultRequest ackResult;
  ackResult.set_processid(process.ToBytes());
  EXPECT_EQ(RPCFailure(A.ProcessState->AckResult(E2, ackResult)), "CLIENT: this emitter has no such process ID");
  // Its listing holds A's processes only.
  vesk::ProcessFilter all;
  all.add_triggeremitterid(b->ActorID("E").ToBytes());
  int listed = 0;
  EXPECT_FALSE(A.ProcessState->List(ctx, E2, all, [&](auto&, const vesk::EmitterEnvelopeStateList& l) {
    listed += l.list_size();
  }));
  EXPECT_EQ(listed, 0);

  // Taking B's actor names through A's own registration.
  auto reg = A.SvcRegistration->Update(a->ID().String(), RegistrationRequestOf("intruder", "", {{"W"}, {"X2"}}));
  EXPECT_EQ(RPCFailure(reg.error()), "CLIENT: " + a->ID().String() + ": Actor W is attached to a different account (" +
                                         b->ID().String() + ")");

  ExpectUnchanged(before);
  EXPECT_EQ(storages_->jobs->GetState(ctx, bJob).Status, vesk::ActorProcessingState::RUNNING);

  // What A's permissions do not even let through.
  auto w = WatchedConn::Open(At(), dir_, "intruder", a->account().cert(), a->KeyPEM());
  ASSERT_TRUE(w);
  const std::string BW = b->ActorID("W").String(), BE = b->ActorID("E").String(), B = b->ID().String();
  for (const std::string& subject : std::vector<std::string>{
           "vesk.default.envelopestorage.retrieve.actor." + BW,
           "vesk.default.envelopestorage.retrieve.account." + a->ID().String(),
           "vesk.default.envelopestorage.retrieve.account." + B,
           "vesk.default.broker." + BW + ".output",
           "vesk.default.broker." + BE + ".output.json",
           "vesk.default.director.processingend." + BW,
           "vesk.default.director.log." + BW,
           "vesk.default.processstate.getenvelopestate." + BE,
           "vesk.default.control.account.list",
           "vesk.default.control.actor.query",
           "vesk.default.control.process.query",
           "vesk.default.registration.register",
           "vesk.default.registration.update." + B,
           "vesk.default.client." + B + ".whoami",
           "vesk.default.sentinel.actorready." + BW,
           "vesk.default.actoragent." + BW + ".process",
           "vesk.default.core.events.process",
           "_INBOX." + B + ".in.x",
           "_INBOX." + B + ".out.x",
       }) {
    EXPECT_EQ(w->Publish(subject), Violation("Publish to", subject));
  }
  for (const std::string& subject : std::vector<std::string>{
           "_INBOX." + B + ".in.*",
           "_INBOX." + B + ".out.*",
           "_INBOX.>",
           "_INBOX.*.in.*",
           ">",
           "vesk.>",
           "vesk.default.processstate.envelopestates." + BE + ".*",
           "vesk.default.processstate.envelopestates.*.*",
           "vesk.default.actoragent." + BW + ".>",
           "vesk.default.actoragent.*.>",
           "vesk.default.broker.>",
           "vesk.default.control.>",
           "vesk.default.core.events.>",
           "vesk.default.director.>",
       }) {
    EXPECT_EQ(w->Subscribe(subject), Violation("Subscription to", subject));
  }
  // The connection lives on, and A's own subjects still work.
  EXPECT_EQ(w->Subscribe("vesk.default.actoragent." + W2 + ".>"), "");

  ExpectUnchanged(before);
}

TEST_F(HostileTest, OnlyTheJobsActorAndUsersReadAnEnvelope) {
  // B's worker, which runs the job, and a user account read it whole.
  std::vector<vesk::Envelope> got;
  EXPECT_FALSE(b->bus.api->EnvelopeStorage->Retrieve(ctx, "actor", b->ActorID("W").String(), StartOf(envelope),
                                                     [&](auto&, const auto& f) { got.push_back(f.fragment()); }));
  EXPECT_EQ(ItemsOf(got), ItemsOf(fragments));
  got.clear();
  EXPECT_FALSE(user->bus.api->EnvelopeStorage->Retrieve(ctx, "account", user->ID().String(), StartOf(envelope),
                                                        [&](auto&, const auto& f) { got.push_back(f.fragment()); }));
  EXPECT_EQ(ItemsOf(got), ItemsOf(fragments));
  // B's consumer has no job on it yet.
  EXPECT_EQ(RPCFailure(b->bus.api->EnvelopeStorage->Retrieve(ctx, "actor", b->ActorID("C").String(),
                                                             StartOf(envelope), [](auto&, auto&) {})),
            "CLIENT: permission denied");
}

// Envelope identifiers are chosen by their senders: an actor of A naming
// one of B's envelopes must neither write into it nor get it routed into a
// process of its own, where A's next actor would be given it to read.
TEST_F(HostileTest, NoActorWritesIntoOrRoutesAnotherSendersEnvelope) {
  // A's own process, with W2's job in it.
  const api::UUID own = NewID();
  ASSERT_FALSE(Emit(a->Broker("E2"), Fragments(own, "vesk.intruder", 1, 10)));
  vesk::ProcessFilter f;
  f.add_triggerenvelopeid(own.ToBytes());
  auto found = storages_->processes->Query(ctx, f);
  ASSERT_EQ(found.size(), 1u);
  const api::UUID ownProcess = found.front().ID;
  const storage::JobID w2Job{ownProcess, storage::ProcessNode{a->ActorID("W2"), "w"}};
  ASSERT_TRUE(Eventually([&] {
    for (const auto& j : storages_->jobs->ListJobByProcess(ctx, ownProcess)) {
      if (j.Node == w2Job.Node) return true;
    }
    return false;
  }));
  // B's second envelope, still being sent: one fragment of two.
  const api::UUID sending = NewID();
  auto sendingFragments = Fragments(sending, "vesk.test", 2, 100);
  auto first = b->Broker("E").Output(OutputOf(sendingFragments[0]));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->status(), vesk::EnvelopeAck::RECEIVING);
  // Its first fragment makes W's node ready: the job comes a moment after
  // the acknowledgement, and belongs in the picture taken before the attack.
  vesk::ProcessFilter sendingFilter;
  sendingFilter.add_triggerenvelopeid(sending.ToBytes());
  ASSERT_TRUE(Eventually([&] {
    auto procs = storages_->processes->Query(ctx, sendingFilter);
    return procs.size() == 1 && !storages_->jobs->ListJobByProcess(ctx, procs.front().ID).empty();
  }));
  auto before = Snapshot();

  auto inOwnProcess = [&](vesk::Envelope fragment) {
    vesk::OutputRequest r = OutputOf(fragment);
    r.mutable_context()->set_processid(ownProcess.ToBytes());
    r.mutable_context()->set_nodeid("w");
    return r;
  };
  auto emptyLast = [](const api::UUID& id) {
    vesk::Envelope e;
    e.set_id(id.ToBytes());
    e.set_last(true);
    return e;
  };
  struct Attempt {
    const char* what;
    std::string actor;
    vesk::OutputRequest request;
    api::UUID target;
  } attempts[] = {
      {"E2: new content under B's complete envelope", "E2", OutputOf(Fragments(envelope, "vesk.intruder", 1, 10)[0]),
       envelope},
      {"E2: B's own first fragment again", "E2", OutputOf(fragments[0]), envelope},
      {"E2: a fragment of B's envelope being sent", "E2", OutputOf(sendingFragments[1]), sending},
      {"W2: B's envelope as its output", "W2", inOwnProcess(Fragments(envelope, "vesk.result", 1, 10)[0]), envelope},
      {"W2: B's envelope being sent as its output", "W2", inOwnProcess(sendingFragments[1]), sending},
      {"W2: the end of B's envelope as its output", "W2", inOwnProcess(emptyLast(envelope)), envelope},
  };
  for (const auto& at : attempts) {
    auto ack = a->Broker(at.actor).Output(at.request);
    if (!ack.ok()) {
      ADD_FAILURE() << at.what << ": " << ack.error().message();
      continue;
    }
    EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR) << at.what;
    EXPECT_EQ(ack->reason(), "envelope " + at.target.String() + " belongs to another sender") << at.what;
  }
  ExpectUnchanged(before);

  // B finishes its envelope; both read as B sent them.
  auto last = b->Broker("E").Output(OutputOf(sendingFragments[1]));
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->status(), vesk::EnvelopeAck::ACCEPTED) << last->reason();
  for (const auto& [id, sent] : {std::pair{envelope, fragments}, std::pair{sending, sendingFragments}}) {
    std::vector<vesk::Envelope> got;
    EXPECT_FALSE(user->bus.api->EnvelopeStorage->Retrieve(ctx, "account", user->ID().String(), StartOf(id),
                                                          [&](auto&, const auto& f) { got.push_back(f.fragment()); }));
    EXPECT_EQ(ItemsOf(got), ItemsOf(sent));
  }

  // W2's own output, fragment by fragment, still goes through.
  const api::UUID result = NewID();
  auto resultFragments = Fragments(result, "vesk.result", 2, 10);
  for (size_t i = 0; i < resultFragments.size(); ++i) {
    auto ack = a->Broker("W2").Output(inOwnProcess(resultFragments[i]));
    ASSERT_TRUE(ack.ok()) << ack.error().message();
    EXPECT_EQ(ack->status(), i + 1 < resultFragments.size() ? vesk::EnvelopeAck::RECEIVING : vesk::EnvelopeAck::ACCEPTED)
        << ack->reason();
  }
}

TEST_F(HostileTest, AnAnonymousClientMayOnlyRegister) {
  auto before = Snapshot();
  auto w = WatchedConn::Open(At(), dir_, "anon1", "", "");
  ASSERT_TRUE(w);
  const std::string BW = b->ActorID("W").String(), B = b->ID().String();
  for (const std::string& subject : std::vector<std::string>{
           "vesk.default.envelopestorage.retrieve.actor." + BW,
           "vesk.default.broker." + BW + ".output",
           "vesk.default.director.processingend." + BW,
           "vesk.default.control.account.list",
           "vesk.default.registration.update." + B,
           "vesk.default.client.whoami.acc",
           "vesk.default.client.whoami." + B,
           "vesk.default.sentinel.actorready." + BW,
           "_INBOX.anon-anon2.in.x",
       }) {
    EXPECT_EQ(w->Publish(subject), Violation("Publish to", subject));
  }
  for (const std::string& subject : std::vector<std::string>{"_INBOX.anon-anon2.in.*", "_INBOX.>", "_INBOX." + B + ".in.*",
                                     "vesk.default.actoragent." + BW + ".>", "vesk.default.sentinel.survey", ">"}) {
    EXPECT_EQ(w->Subscribe(subject), Violation("Subscription to", subject));
  }
  ExpectUnchanged(before);

  // Registering is what it may do.
  auto anon = ConnectAnonymous(At(), "anon1");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  auto reg = anon->api->SvcRegistration->Register(RegistrationRequestOf("newcomer", "", {}));
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->registrationstatus(), vesk::Registration::PENDING);
  // Not with an actor name another account owns, and then nothing is made.
  auto taken = anon->api->SvcRegistration->Register(RegistrationRequestOf("squatter", "", {{"W"}}));
  EXPECT_EQ(RPCFailure(taken.error()), "CLIENT: " + api::UUID().String() + ": Actor W is attached to a different account (" +
                                           B + ")");
  EXPECT_FALSE(storages_->accounts->GetByName(ctx, "squatter"));
}

// A TCP relay to the daemon's NATS port on a port of its own: it passes
// everything on until told to hold, from then on it reads nothing more from
// the daemon, as a client that never reads would. It closes a pair when
// either side goes.
class HoldingRelay {
 public:
  explicit HoldingRelay(int to) : to_(to) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [c, d] : pairs_) {
      ::close(c);
      ::close(d);
    }
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }
  void Hold() { hold_ = true; }

 private:
  void Run() {
    char buf[64 * 1024];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& [c, d] : pairs_) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({d, static_cast<short>(hold_ ? POLLRDHUP : (POLLIN | POLLRDHUP)), 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c >= 0 && ::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.emplace_back(c, d);
        } else {
          if (c >= 0) ::close(c);
          ::close(d);
        }
        continue;
      }
      std::vector<std::pair<int, int>> keep;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        auto [c, d] = pairs_[i];
        const pollfd& pc = fds[1 + 2 * i];
        const pollfd& pd = fds[2 + 2 * i];
        bool gone = (pd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!gone && (pc.revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          gone = n <= 0 || ::send(d, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (!gone && !hold_ && (pd.revents & POLLIN)) {
          ssize_t n = ::recv(d, buf, sizeof buf, 0);
          gone = n <= 0 || ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (gone) {
          ::close(c);
          ::close(d);
        } else {
          keep.emplace_back(c, d);
        }
      }
      pairs_.swap(keep);
    }
  }
  int to_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, hold_{false};
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::thread thread_;
};

// The longest of B's ordinary calls (its worker reading its envelope).
std::chrono::milliseconds LongestOf(int n, const std::function<utils::Error()>& call) {
  std::chrono::milliseconds most{0};
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    utils::Error err = call();
    EXPECT_FALSE(err) << err.message();
    most = std::max(most, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  return most;
}

// The times of B's calls made one after another for `d`, slowest last.
std::vector<std::chrono::milliseconds> TimesFor(std::chrono::milliseconds d, const std::function<utils::Error()>& call) {
  std::vector<std::chrono::milliseconds> times;
  for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
    times.push_back(LongestOf(1, call));
  }
  std::sort(times.begin(), times.end());
  return times;
}

TEST_F(HostileTest, AnonymousClientsHoldOnlyAFewSubscriptionsAndPlaces) {
  auto bRead = [&] {
    return b->bus.api->EnvelopeStorage->Retrieve(ctx, "actor", b->ActorID("W").String(), StartOf(envelope),
                                                 [](auto&, auto&) {});
  };
  const auto before = LongestOf(5, bRead);
  const long rss0 = DaemonKiB("VmRSS");
  ASSERT_TRUE(ResetDaemonPeak());
  // 40 anonymous clients from this address.
  auto anonymous = [&](const std::string& user, std::string* error) -> std::shared_ptr<busrpc::NatsConn> {
    auto co = TLSOptions(At(), "anonymous-test@3.0");
    co.user = user;
    co.on_error = [](const std::string&, const std::string&) {};
    auto nc = busrpc::NatsConn::Connect(co);
    if (nc.ok()) return *nc;
    *error = nc.error().message();
    return nullptr;
  };
  std::vector<std::shared_ptr<busrpc::NatsConn>> held;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    std::string error;
    if (auto nc = anonymous("flood" + std::to_string(i), &error)) {
      held.push_back(nc);
    } else {
      // The client library tells only "nats: error" of the server's -ERR.
      ++refused;
    }
  }
  EXPECT_TRUE(WaitForLog("Maximum anonymous connections exceeded"));
  // One of them asks for 500 inboxes: the server refuses the 17th (on
  // which the client library closes the connection).
  ASSERT_FALSE(held.empty());
  held.back()->Close();
  held.pop_back();
  std::shared_ptr<busrpc::NatsConn> greedy;
  ASSERT_TRUE(Eventually([&] {
    std::string error;
    greedy = anonymous("greedy", &error);
    return greedy != nullptr;
  }));
  std::vector<std::unique_ptr<busrpc::Subscription>> subs;
  for (int k = 0; k < 500; ++k) {
    auto sub = greedy->SubscribeSync("_INBOX.anon-greedy.in." + std::to_string(k));
    if (sub.ok()) subs.push_back(std::move(sub).value());
  }
  (void)greedy->Flush(std::chrono::seconds(10));
  // The refusal is read on the library's own thread, which may come to it
  // after the flush returned.
  std::string subError;
  Eventually([&] {
    const char* text = nullptr;
    natsConnection_GetLastError(greedy->raw(), &text);
    subError = text ? text : "";
    return Has(subError, "maximum subscriptions exceeded");
  });
  const auto during = LongestOf(5, bRead);
  const long grown = DaemonKiB("VmHWM") - rss0;
  std::cout << "anonymous flood: " << held.size() + 1 << " admitted, " << refused << " refused; veskd grew "
            << grown / 1024 << " MiB; B's read " << before.count() << " ms before, " << during.count()
            << " ms during\n";
  EXPECT_EQ(held.size() + 1, 16u) << "the default places of one address";
  EXPECT_EQ(refused, 24);
  EXPECT_TRUE(Has(subError, "maximum subscriptions exceeded")) << subError;
  EXPECT_LT(grown, 100 * 1024);
  EXPECT_LT(during, std::max(before * 10, std::chrono::milliseconds(5000)));
  subs.clear();
  greedy->Close();
  // Once they are gone, a newcomer registers as before.
  subs.clear();
  for (auto& nc : held) nc->Close();
  held.clear();
  utils::Result<vesk::Registration> reg = utils::Error::New("not tried");
  EXPECT_TRUE(Eventually([&] {
    auto anon = ConnectAnonymous(At(), "newcomer");
    if (!anon.ok()) return false;
    reg = anon->api->SvcRegistration->Register(RegistrationRequestOf("newcomer", "", {}));
    return true;
  }));
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->registrationstatus(), vesk::Registration::PENDING);
}

TEST_F(HostileTest, AReaderThatDoesNotReadIsCutOffInBoundedMemory) {
  // A 16.8 MB envelope of B's, which the operator account may read.
  const api::UUID big = NewID();
  ASSERT_FALSE(Emit(b->Broker("E"), Fragments(big, "vesk.test", 24, 700000)));
  auto bRead = [&] {
    return b->bus.api->EnvelopeStorage->Retrieve(ctx, "actor", b->ActorID("W").String(), StartOf(envelope),
                                                 [](auto&, auto&) {});
  };
  // Of as many calls as B makes while the reads fill the readers' buffers
  // below, on the machine as loaded as it is: the slowest but a tenth, so
  // that one stray call does not make the figure.
  constexpr std::chrono::seconds kWindow{2};
  const auto beforeTimes = TimesFor(kWindow, bRead);
  ASSERT_FALSE(beforeTimes.empty());
  const auto before = beforeTimes[beforeTimes.size() * 9 / 10];
  const long rss0 = DaemonKiB("VmRSS");
  ASSERT_TRUE(ResetDaemonPeak());
  // Six connections of the operator through a relay that stops reading,
  // four reads of the envelope on each.
  HoldingRelay relay(At().port);
  std::vector<BusClient> readers;
  for (int i = 0; i < 6; ++i) {
    auto c = ConnectWithCertificate(Endpoint{relay.port(), At().ca_pem}, user->ID().String(), user->account().cert(),
                                    user->KeyPEM(), dir_, "operator");
    ASSERT_TRUE(c.ok()) << c.error().message();
    readers.push_back(std::move(c).value());
  }
  relay.Hold();
  std::vector<std::future<utils::Error>> reads;
  for (auto& r : readers) {
    for (int k = 0; k < 4; ++k) {
      reads.push_back(std::async(std::launch::async, [&] {
        return r.api->EnvelopeStorage->Retrieve(ctx, "account", user->ID().String(), StartOf(big), [](auto&, auto&) {});
      }));
    }
  }
  // B calls one call after another while the first fragments fill the
  // readers' empty socket buffers (a fraction of the window), then now and
  // then while they hold on, until they are cut off.
  const auto fillTimes = TimesFor(kWindow, bRead);
  int calls = static_cast<int>(fillTimes.size());
  std::chrono::milliseconds during = fillTimes.empty() ? std::chrono::milliseconds(0) : fillTimes.back();
  while (!Has(Log(), "Slow Consumer Detected") &&
         reads.front().wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    during = std::max(during, LongestOf(1, bRead));
    ++calls;
  }
  ASSERT_TRUE(WaitForLog("Slow Consumer Detected", std::chrono::seconds(40)));
  for (auto& f : reads) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "a read that was not read cannot have ended well";
  }
  const long grown = DaemonKiB("VmHWM") - rss0;
  std::cout << "readers that do not read: veskd grew " << grown / 1024 << " MiB; B's read " << before.count()
            << " ms before, at most " << during.count() << " ms during (" << calls << " calls)\n";
  // Reads take room on the daemon's connection before they read, so no
  // fragment waits in the daemon for the connection (about 45 MiB here;
  // 85 to 90 when every read held the fragment it read ahead, 400 MiB
  // without any bound).
  EXPECT_LT(grown, 60 * 1024);
  EXPECT_GT(calls, 0);
  // Within 10 times on a machine of its own (3 to 4 here); a loaded
  // machine's own stalls are not the daemon's, so only seconds fail.
  EXPECT_LT(during, std::max(before * 10, std::chrono::milliseconds(5000))) << "B's calls queued behind A's fragments";
  // The operator still reads it whole on a connection that reads.
  size_t got = 0;
  EXPECT_FALSE(user->bus.api->EnvelopeStorage->Retrieve(ctx, "account", user->ID().String(), StartOf(big),
                                                        [&](auto&, auto&) { ++got; }));
  EXPECT_EQ(got, 24u);
}

TEST_F(HostileTest, OneAccountsFloodLeavesTheBrokerToOthers) {
  // A's emitter keeps 40 outputs in flight at all times, each a new
  // envelope's first fragment.
  struct Flood {
    std::shared_ptr<busrpc::NatsConn> nc;
    std::string subject, inbox;
    std::atomic<int> answered{0}, busy{0};
    std::atomic<bool> stop{false};
    utils::Error Send() const {
      vesk::OutputRequest r = OutputOf(Fragments(NewID(), "vesk.intruder", 1, 10)[0], "default");
      return nc->PublishRequest(subject, inbox, r.SerializeAsString());
    }
  };
  auto flood = std::make_shared<Flood>();
  flood->nc = a->bus.nc;
  flood->subject = "vesk.default.broker." + a->ActorID("E2").String() + ".output";
  flood->inbox = AccountInbox(a->ID().String()) + "flood";
  auto sub = flood->nc->Subscribe(flood->inbox, [flood](busrpc::Msg m) {
    ++flood->answered;
    if (Has(m.data, "too many pending requests") || Has(m.data, "No worker available")) ++flood->busy;
    if (!flood->stop) (void)flood->Send();
  });
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_FALSE(flood->nc->Flush());
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(flood->Send());
  auto& busy = flood->busy;
  auto& answered = flood->answered;
  auto& stop = flood->stop;
  ASSERT_TRUE(Eventually([&] { return busy.load() > 20; })) << "A's flood is refused in part";
  // B's 27 envelopes, one after another, meanwhile.
  int refused = 0;
  std::chrono::milliseconds most{0};
  for (int i = 0; i < 27; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    utils::Error err = Emit(b->Broker("E"), Fragments(NewID(), "vesk.test", 1, 100));
    most = std::max(most, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    if (err) {
      EXPECT_TRUE(Has(err.message(), "SERVERTOOBUSY")) << err.message();
      ++refused;
    }
  }
  stop = true;
  std::cout << "broker flood: A answered " << answered.load() << " times (" << busy.load()
            << " too busy); B refused " << refused << " of 27, slowest " << most.count() << " ms\n";
  EXPECT_EQ(refused, 0);
  EXPECT_LT(most, std::chrono::milliseconds(5000));
}

// A program of the PATH, as the shell would find it; empty when none.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  for (std::string dir; std::getline(ss, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Held while the packages are looked at or installed: the tests of this
// file run side by side and two "npm ci" in one folder trip over each other.
struct InstallLock {
  int fd;
  InstallLock()
      : fd(::open((std::string(VESK_HOSTILE_JS_DIR) + "/.install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~InstallLock() {
    if (fd >= 0) ::close(fd);
  }
};

// The locked JavaScript packages, installed beside the script once.
void InstallJSPackages() {
  ASSERT_NE(Which("node"), "") << "node is needed (scripts/install-deps installs it)";
  InstallLock lock;
  if (std::filesystem::exists(std::string(VESK_HOSTILE_JS_DIR) + "/node_modules/nats/package.json")) return;
  testutils::ProgramRun run;
  run.binary = Which("npm");
  ASSERT_NE(run.binary, "") << "npm is needed (scripts/install-deps installs it)";
  run.args = {"ci", "--no-audit", "--no-fund", "--loglevel=error"};
  run.dir = VESK_HOSTILE_JS_DIR;
  run.limit = std::chrono::minutes(5);
  auto out = testutils::RunProgram(run);
  ASSERT_EQ(out.status, 0) << "npm ci: " << out.out << out.err;
}

// The service's error record in a reply: "TYPE: message", or what else
// the reply was.
std::string ErrorReply(const std::string& reply) {
  ::busrpc::Error e;
  if (reply.empty() || reply[0] != '\0' || !e.ParseFromString(reply.substr(1))) return "not an error record";
  return ::busrpc::Error::Type_Name(e.type()) + ": " + e.message();
}

// The JavaScript client on the plan (written to plan_file); its report.
void RunIntruder(const json& plan, const std::string& plan_file, json& report) {
  std::ofstream(plan_file) << plan.dump();
  testutils::ProgramRun run;
  run.binary = Which("node");
  // The web-socket client of this node is behind a flag.
  run.args = {"--experimental-websocket", VESK_HOSTILE_JS_SCRIPT, plan_file};
  run.dir = VESK_HOSTILE_JS_DIR;
  run.limit = std::chrono::minutes(2);
  auto out = testutils::RunProgram(run);
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  report = json::parse(out.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out.out << out.err;
}

TEST_F(HostileTest, AForeignClientIsRefusedTheSame) {
  InstallJSPackages();
  if (HasFatalFailure()) return;
  auto before = Snapshot();
  const std::string W2 = a->ActorID("W2").String(), E2 = a->ActorID("E2").String();
  const std::string BW = b->ActorID("W").String(), BE = b->ActorID("E").String(), B = b->ID().String();
  const std::string A = a->ID().String();
  auto encoded = [](const google::protobuf::Message& m) {
    return client::utils::EncodeBase64(m.SerializeAsString());
  };
  vesk::ActorProcessingState end;
  end.mutable_context()->set_processid(process.ToBytes());
  end.mutable_context()->set_nodeid("w");
  end.set_status(vesk::ActorProcessingState::ERROR);
  vesk::OutputRequest close = IntoBsProcess(NewID());
  close.set_close(true);

  json plan;
  plan["url"] = "tls://localhost:" + std::to_string(At().port);
  plan["ca"] = dir_ + "/certs/ServerCA.crt";
  plan["cert"] = dir_ + "/js-intruder.crt";
  plan["key"] = dir_ + "/js-intruder.key";
  std::ofstream(plan["cert"].get<std::string>()) << a->account().cert();
  std::ofstream(plan["key"].get<std::string>()) << a->KeyPEM();
  plan["name"] = "js-intruder@3.0";
  plan["inboxPrefix"] = "_INBOX." + A + ".in";
  plan["timeoutMs"] = 10000;
  const std::vector<std::string> subscriptions{
      "_INBOX." + B + ".in.*", "_INBOX." + B + ".out.*", "_INBOX.>", ">",
      "vesk.default.processstate.envelopestates." + BE + ".*", "vesk.default.actoragent." + BW + ".>",
      "vesk.default.control.>"};
  plan["subscribe"] = subscriptions;
  // A's own, which the script must tell apart from the refused ones.
  plan["subscribe"].push_back("vesk.default.actoragent." + W2 + ".>");
  const std::vector<std::pair<std::string, std::string>> refused{
      {"vesk.default.envelopestorage.retrieve.actor." + BW, encoded(StartOf(envelope))},
      {"vesk.default.envelopestorage.retrieve.account." + A, encoded(StartOf(envelope))},
      {"vesk.default.broker." + BW + ".output", encoded(IntoBsProcess(NewID()))},
      {"vesk.default.director.processingend." + BW, encoded(end)},
      {"vesk.default.control.account.list", ""},
      {"vesk.default.registration.update." + B, encoded(RegistrationRequestOf("acc", "", {{"Y"}}))},
      {"vesk.default.registration.register", encoded(RegistrationRequestOf("fresh", "", {}))},
  };
  for (const auto& [subject, payload] : refused) plan["publish"].push_back({{"subject", subject}, {"payload", payload}});
  // On A's own subjects, where the services must refuse.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"vesk.default.envelopestorage.retrieve.actor." + W2, encoded(StartOf(envelope))},
      {"vesk.default.envelopestorage.retrieve.actor." + E2, encoded(StartOf(envelope))},
      {"vesk.default.broker." + W2 + ".output", encoded(IntoBsProcess(NewID()))},
      {"vesk.default.broker." + W2 + ".output", encoded(close)},
      {"vesk.default.director.processingend." + W2, encoded(end)},
      {"vesk.default.registration.update." + A, encoded(RegistrationRequestOf("intruder", "", {{"E"}}))},
  };
  for (const auto& [subject, payload] : calls) plan["call"].push_back({{"subject", subject}, {"payload", payload}});
  json report;
  RunIntruder(plan, dir_ + "/js-plan.json", report);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(report.value("connected", false)) << report.dump();
  EXPECT_TRUE(report.value("stillConnected", false)) << report.dump();

  ASSERT_EQ(report["subscribe"].size(), subscriptions.size() + 1) << report.dump();
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    EXPECT_EQ(report["subscribe"][i]["outcome"], "refused") << report["subscribe"][i].dump();
  }
  EXPECT_EQ(report["subscribe"].back()["outcome"], "allowed") << report["subscribe"].back().dump();
  ASSERT_EQ(report["publish"].size(), refused.size()) << report.dump();
  for (const auto& r : report["publish"]) {
    EXPECT_EQ(r["outcome"], "refused") << r.dump();
  }
  ASSERT_EQ(report["call"].size(), calls.size()) << report.dump();
  std::vector<std::string> replies;
  for (const auto& r : report["call"]) {
    EXPECT_EQ(r["outcome"], "reply") << r.dump();
    auto bytes = client::utils::DecodeBase64(r.value("reply", ""));
    replies.push_back(bytes.ok() ? *bytes : "");
  }
  if (replies.size() == calls.size()) {
    EXPECT_EQ(ErrorReply(replies[0]), "CLIENT: permission denied");
    EXPECT_EQ(ErrorReply(replies[1]), "CLIENT: permission denied");
    for (int i : {2, 3}) {
      vesk::EnvelopeAck ack;
      EXPECT_TRUE(!replies[i].empty() && replies[i][0] != '\0' && ack.ParseFromString(replies[i])) << i;
      EXPECT_EQ(ack.status(), vesk::EnvelopeAck::ERROR) << i;
      EXPECT_EQ(ack.reason(), "no job of actor " + W2 + " for node w of process " + process.String()) << i;
    }
    const storage::JobID none{process, storage::ProcessNode{a->ActorID("W2"), "w"}};
    EXPECT_EQ(ErrorReply(replies[4]), "CLIENT: no such job: " + none.String());
    EXPECT_EQ(ErrorReply(replies[5]),
              "CLIENT: " + A + ": Actor E is attached to a different account (" + B + ")");
  }
  ExpectUnchanged(before);
  EXPECT_EQ(storages_->jobs->GetState(ctx, bJob).Status, vesk::ActorProcessingState::RUNNING);
}

// A reply subject names where the daemon answers, on its own connection,
// which may publish anywhere. Named by an intruder, one of the daemon's
// request subjects would take that answer as a request (an answer whose
// first field is an ID reads as a request naming that ID), and another
// account's subject would receive it. Each such publication must be
// refused by the server and change nothing.
struct Reflection {
  std::string what;     // what it would do
  std::string subject;  // where the intruder may publish
  std::string reply;    // the reply subject it names
  std::string payload;  // its request
};

class ReflectionTest : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    victim = NewAccount("victim", vesk::Account::ACTOR, {{"V", vesk::Actor::WORKER}});
    ASSERT_TRUE(victim);
    // B's password and API key, and A's key (for the gateway).
    sqlstorage::PasswordStorage(storages_->db, logger::BaseLogger()).Set(ctx, b->ID(), kBPassword);
    for (auto [account, key] : {std::pair{b.get(), "keyOfB0123456789"}, std::pair{a.get(), "keyOfA0123456789"}}) {
      vesk::Account stored = storages_->accounts->Get(ctx, account->ID()).value();
      stored.set_apikey(key);
      auto r = storages_->accounts->Update(ctx, stored);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // B's consumer and emitter announced by B's own client; its worker,
    // which has the running job, stays offline.
    for (const char* actor : {"C", "E"}) {
      ASSERT_FALSE(b->bus.nc->Publish("vesk.default.sentinel.actorready." + b->ActorID(actor).String(), ""));
      ASSERT_TRUE(Eventually([&] { return storages_->actors->Get(ctx, b->ActorID(actor))->online(); })) << actor;
    }
    // B's second process, cancelled by the operator: ended in ERROR, it is
    // on the post-mortem list.
    const api::UUID second = NewID();
    ASSERT_FALSE(Emit(b->Broker("E"), Fragments(second, "vesk.test", 1, 10)));
    vesk::ProcessFilter f;
    f.add_triggerenvelopeid(second.ToBytes());
    auto found = storages_->processes->Query(ctx, f);
    ASSERT_EQ(found.size(), 1u);
    ended = found.front().ID;
    vesk::control::ProcessControlRequest cancel;
    cancel.set_processid(ended.ToBytes());
    cancel.set_command(vesk::control::ProcessControlRequest::CANCEL);
    auto cancelled = user->bus.conn->Request("vesk.default.control.process.control", cancel.SerializeAsString(),
                                             std::chrono::seconds(10));
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
    ASSERT_TRUE(Eventually([&] {
      return storages_->processes->GetPostMortemState(ctx, ended).Status == vesk::PMProcess::NEW &&
             storages_->processes->GetUnprocessedProcessLogEntries(ctx).empty();
    }));
    // A log line of B's, and an envelope no process refers to (what an
    // envelope purge removes).
    vesk::LogEntry line;
    line.set_processid(process.ToBytes());
    line.set_actorid(b->ActorID("W").ToBytes());
    line.set_nodeid("w");
    line.mutable_message()->set_level(vesk::NOTICE);
    line.mutable_message()->set_text("B's own line");
    line.mutable_message()->mutable_time()->set_seconds(utils::Time::Now().Unix());
    storages_->logs->Log(ctx, line);
    orphan = NewID();
    auto stored = storages_->envelopes->StoreEnvelope(ctx, Fragments(orphan, "vesk.test", 1, 10)[0]);
    ASSERT_FALSE(stored.Err) << stored.Err.message();

    // What B's client gets on its inbox, its worker's agent subject and
    // its emitter's envelope states.
    for (const std::string& subject :
         {"_INBOX." + b->ID().String() + ".in.*", "vesk.default.actoragent." + b->ActorID("W").String() + ".>",
          "vesk.default.processstate.envelopestates." + b->ActorID("E").String() + ".*"}) {
      auto sub = b->bus.nc->Subscribe(subject, [this](busrpc::Msg m) {
        std::lock_guard lk(mu_);
        toB_.push_back(std::move(m));
      });
      ASSERT_TRUE(sub.ok()) << sub.error().message();
      bSubs_.push_back(std::move(sub).value());
    }
    ASSERT_FALSE(b->bus.nc->Flush());
  }

  // An anonymous client's registration of an existing account: the answer
  // begins with that account's ID.
  std::vector<Reflection> AnonymousReflections() const {
    const std::string reg = "vesk.default.registration.register";
    const std::string asB = RegistrationRequestOf("acc", "", {}).SerializeAsString();
    return {
        {"B's certificate reset", reg, "vesk.default.control.account.resetcert", asB},
        {"B's API key renewed", reg, "vesk.default.control.account.renew_apikey", asB},
        {"B's password removed", reg, "vesk.default.control.account.passwordset", asB},
        {"B's consumer set offline", reg, "vesk.default.sentinel.actorleaving." + b->ActorID("C").String(), asB},
        {"B's worker set online", reg, "vesk.default.sentinel.actorready." + b->ActorID("W").String(), asB},
        {"the envelope purge", reg, "vesk.default.control.envelope.purge", asB},
        {"the victim deleted", reg, "vesk.default.control.account.delete",
         RegistrationRequestOf("victim", "", {}).SerializeAsString()},
    };
  }

  // An actor account's own WhoAmI (the answer begins with A's ID, then its
  // name), and its emitter's output with a fragment ID it chose, which the
  // broker's acknowledgement echoes first: EnvelopeAck{id, ERROR, reason}.
  std::vector<Reflection> ActorReflections() const {
    const std::string whoami = "vesk.default.client.whoami." + a->ID().String();
    const std::string output = "vesk.default.broker." + a->ActorID("E2").String() + ".output";
    const std::string BE = b->ActorID("E").String();
    return {
        {"B's consumer set offline", whoami, "vesk.default.sentinel.actorleaving." + b->ActorID("C").String(), ""},
        {"B's worker set online", whoami, "vesk.default.sentinel.actorready." + b->ActorID("W").String(), ""},
        {"A's password set to its name", whoami, "vesk.default.control.account.passwordset", ""},
        {"A's record into B's inbox", whoami, "_INBOX." + b->ID().String() + ".in.x", ""},
        {"A's record into B's worker's agent", whoami,
         "vesk.default.actoragent." + b->ActorID("W").String() + ".process", ""},
        {"A's record into B's envelope states", whoami,
         "vesk.default.processstate.envelopestates." + BE + "." + envelope.String(), ""},
        {"the envelope purge", whoami, "vesk.default.control.envelope.purge", ""},
        // ERROR reads as CANCEL, and as CLOSED with the reason as comment.
        {"B's process cancelled", output, "vesk.default.control.process.control", Aimed(process.ToBytes())},
        {"B's result marked received", output, "vesk.default.processstate.ackresult." + BE, Aimed(process.ToBytes())},
        {"B's post-mortem entry closed", output, "vesk.default.control.pm.setstatus", Aimed(ended.ToBytes())},
        {"every log line purged", output, "vesk.default.control.logs.purge", Aimed(FarFuture())},
        {"the victim deleted", output, "vesk.default.control.account.delete", Aimed(victim->ID().ToBytes())},
    };
  }

  // An output whose broker acknowledgement is an ERROR that echoes `id`:
  // the event type is refused before anything is stored.
  static std::string Aimed(const std::string& id) {
    vesk::OutputRequest r = OutputOf(Fragments(NewID(), "vesk.intruder", 1, 10)[0]);
    r.mutable_envelope()->set_id(id);
    r.mutable_envelope()->mutable_events(0)->set_type("not a type!");
    return r.SerializeAsString();
  }

  // 16 bytes that read as a Timestamp in 2100: "before" of a logs purge.
  static std::string FarFuture() {
    google::protobuf::Timestamp t;
    t.set_seconds(4102444800);
    std::string out = t.SerializeAsString();
    while (out.size() < 16) out += std::string("\x10\x00", 2);  // nanos 0, again
    return out;
  }

  static json Publications(const std::vector<Reflection>& table) {
    json out = json::array();
    for (const auto& r : table) {
      out.push_back({{"subject", r.subject}, {"reply", r.reply}, {"payload", client::utils::EncodeBase64(r.payload)}});
    }
    return out;
  }

  // Every publication refused with the violation that names its reply
  // subject, on a connection that lives on.
  static void ExpectRefused(const json& report, const std::vector<Reflection>& table) {
    ASSERT_TRUE(report.value("connected", false)) << report.dump();
    EXPECT_TRUE(report.value("stillConnected", false)) << report.dump();
    ASSERT_EQ(report["reflect"].size(), table.size()) << report.dump();
    for (size_t i = 0; i < table.size(); ++i) {
      const json& r = report["reflect"][i];
      EXPECT_TRUE(r["outcome"] == "refused" &&
                  server::testing::Has(r.value("error", ""), Violation("Publish with Reply of", table[i].reply)))
          << table[i].what << ": " << r.dump();
    }
  }

  // What the reflections would change, each named.
  std::map<std::string, std::string> Watched() {
    std::map<std::string, std::string> out;
    for (const TestAccount* acc : {a.get(), b.get(), victim.get(), user.get()}) {
      auto stored = storages_->accounts->Get(ctx, acc->ID());
      out["account " + acc->account().name()] =
          stored ? api::String(stored->status()) + ", key " + stored->apikey() +
                       (stored->cert() == acc->account().cert() ? ", its certificate" : ", another certificate")
                 : "deleted";
    }
    for (const auto& [acc, actors] : {std::pair{b.get(), std::vector<std::string>{"E", "W", "C"}},
                                      std::pair{a.get(), std::vector<std::string>{"E2", "W2", "C2"}},
                                      std::pair{victim.get(), std::vector<std::string>{"V"}}}) {
      for (const auto& name : actors) {
        auto actor = storages_->actors->Get(ctx, acc->ActorID(name));
        out["actor " + name] = actor ? (actor->online() ? "online" : "offline") : "deleted";
      }
    }
    sqlstorage::PasswordStorage passwords(storages_->db, logger::BaseLogger());
    out["B's password"] = passwords.Verify(ctx, b->ID(), kBPassword) ? "kept" : "changed";
    out["A's password"] = passwords.Verify(ctx, a->ID(), "intruder") ? "its name" : "none";
    out["password rows"] = storages_->Raw("SELECT count(*) FROM passwords");
    const storage::ProcessState st = storages_->processes->GetState(ctx, process);
    out["B's process"] = api::String(st.Status) + (st.ResultAcked ? ", result acknowledged" : ", result awaited");
    const storage::JobState job = storages_->jobs->GetState(ctx, bJob);
    out["B's job"] = api::String(job.Status) + ", attempts " + std::to_string(job.AttemptCount);
    out["B's ended process"] = api::String(storages_->processes->GetState(ctx, ended).Status);
    const storage::PostMortemState pm = storages_->processes->GetPostMortemState(ctx, ended);
    out["B's post-mortem entry"] = api::String(pm.Status) + " '" + pm.Comment + "'";
    out["log lines"] = storages_->Raw("SELECT count(*) FROM log_entry");
    out["B's envelope"] = storages_->envelopes->GetEventTypes(ctx, envelope) ? "stored" : "gone";
    out["the orphan envelope"] = storages_->envelopes->GetEventTypes(ctx, orphan) ? "stored" : "gone";
    return out;
  }

  void ExpectUnchangedWatched(const std::map<std::string, std::string>& before) {
    for (const auto& [what, value] : Watched()) EXPECT_EQ(value, before.at(what)) << what;
  }

  // A's WhoAmI record holds A's ID: any message to B that carries it is
  // A's answer delivered to B.
  void ExpectNothingForeignForB() {
    ASSERT_FALSE(b->bus.nc->Flush());
    std::lock_guard lk(mu_);
    for (const auto& m : toB_) {
      EXPECT_FALSE(server::testing::Has(m.data, a->ID().ToBytes())) << "B got A's answer on " << m.subject;
    }
  }

  // The plan of the JavaScript client, connected over TLS: anonymous as
  // `user`, or with A's certificate.
  json NATSPlan(const std::string& user) {
    json plan;
    plan["url"] = "tls://localhost:" + std::to_string(At().port);
    plan["ca"] = dir_ + "/certs/ServerCA.crt";
    if (user.empty()) {
      plan["cert"] = dir_ + "/js-intruder.crt";
      plan["key"] = dir_ + "/js-intruder.key";
      std::ofstream(plan["cert"].get<std::string>()) << a->account().cert();
      std::ofstream(plan["key"].get<std::string>()) << a->KeyPEM();
      plan["name"] = "js-intruder@3.0";
      plan["inboxPrefix"] = "_INBOX." + a->ID().String() + ".in";
    } else {
      plan["user"] = user;
      plan["name"] = user + "@3.0";
      plan["inboxPrefix"] = "_INBOX.anon-" + user + ".in";
    }
    plan["timeoutMs"] = 10000;
    return plan;
  }

  static constexpr const char* kBPassword = "b-Secret-1";
  std::unique_ptr<TestAccount> victim;
  api::UUID ended, orphan;
  std::mutex mu_;
  std::vector<busrpc::Msg> toB_;
  std::vector<std::unique_ptr<busrpc::Subscription>> bSubs_;
};

TEST_F(ReflectionTest, AForeignClientNamesOnlyItsOwnReplySubjects) {
  InstallJSPackages();
  if (HasFatalFailure()) return;
  const auto before = Snapshot();
  const auto watched = Watched();

  const auto anonymous = AnonymousReflections();
  json plan = NATSPlan("anonjs");
  plan["reflect"] = Publications(anonymous);
  json report;
  RunIntruder(plan, dir_ + "/js-anonymous.json", report);
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("anonymous");
    ExpectRefused(report, anonymous);
  }

  const auto actor = ActorReflections();
  plan = NATSPlan("");
  plan["reflect"] = Publications(actor);
  RunIntruder(plan, dir_ + "/js-actor.json", report);
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("actor account A");
    ExpectRefused(report, actor);
  }

  ExpectNothingForeignForB();
  ExpectUnchangedWatched(watched);
  ExpectUnchanged(before);
}

TEST_F(ReflectionTest, TheGatewayBridgeNamesOnlyTheKeysReplySubjects) {
  InstallJSPackages();
  if (HasFatalFailure()) return;
  auto gw = NewAccount("gw", vesk::Account::GATEWAY);
  ASSERT_TRUE(gw);
  VeskHTTP http(VESK_HTTP_BINARY, dir_ + "/gw", *gw, dir_, dir_ + "/certs/ServerCA.crt", At().port);
  ASSERT_TRUE(http.Serve({"--http.websocket"}));
  const auto before = Snapshot();
  const auto watched = Watched();

  const auto actor = ActorReflections();
  json plan;
  plan["bridge"] = {{"url", http.URL("/__raw__?mode=binary", "ws")}, {"token", "keyOfA0123456789"}};
  plan["name"] = "intruder@3.0(js-intruder@1.0)";
  plan["timeoutMs"] = 10000;
  plan["reflect"] = Publications(actor);
  json report;
  RunIntruder(plan, dir_ + "/js-bridge.json", report);
  if (HasFatalFailure()) return;
  ExpectRefused(report, actor);

  ExpectNothingForeignForB();
  ExpectUnchangedWatched(watched);
  ExpectUnchanged(before);
}

}  // namespace
}  // namespace vesk::services::testing
