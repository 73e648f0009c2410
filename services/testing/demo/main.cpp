// vesk-demo-road <database dsn> <cert dir> <nats port> <scratch dir>
//
// Against a veskd serving on that database: an accepted account "demo"
// with emitter E, worker W and consumer C, the pipeline "line" E -> W -> C,
// W (echo) and C served by the test actors over TLS; E emits one envelope
// of 300 KiB and the road of its process is printed until it ends.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "client/api/vesk.pb.h"
#include "server/testing/daemon.h"
#include "services/testing/account.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

using namespace vesk;
using namespace vesk::services::testing;

namespace {

// Returns the exit status, so that main can report and leave in one statement.
int Fail(const std::string& what, const utils::Error& err) {
  std::cerr << "vesk-demo-road: " << what << ": " << err.message() << "\n";
  return 1;
}

// Lists the nodes as "id status", joined by ", ", for example "w Active, c Active". The cut drops
// the 11 characters of "ProcessNode"; a status name shorter than that would make substr throw, so
// new names must keep the prefix.
std::string Nodes(const storage::ProcessState& st) {
  std::string out;
  for (const auto& [node, ns] : st.NodeStates) {
    // "ProcessNodeActive" -> "Active"
    const std::string status = storage::String(ns.Status).substr(std::string("ProcessNode").size());
    out += (out.empty() ? "" : ", ") + node.NodeID + " " + status;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vesk-demo-road <database dsn> <cert dir> <nats port> <scratch dir>\n";
    // Exit status 2 means wrong usage; 1 is a failure or a process that did not end DONE, and 0 is
    // success.
    return 2;
  }
  const std::string dsn = argv[1], certs = argv[2], dir = argv[4];
  const int port = std::atoi(argv[3]);
  auto opened = Storages::Open(dsn, false);
  if (!opened.ok()) return Fail("database", opened.error());
  // `s` only refers into `opened`, which has to stay alive until main returns.
  Storages& s = **opened;

  // The cert dir is used twice: here for the account's authorities, and below for ServerCA.crt,
  // the root that the connection checks the server against. It should therefore be the directory
  // of the daemon that is running.
  auto acc = TestAccount::Create(s, Authorities{certs}, dir, "demo", vesk::Account::ACTOR,
                                 {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER},
                                  {"C", vesk::Actor::CONSUMER}});
  if (!acc.ok()) return Fail("account", acc.error());
  std::cout << "== Account \"demo\" accepted, with emitter E, worker W and consumer C\n";
  auto pipeline = ActivatePipeline(s, "line", LinePipeline("E", "W", "C", "vesk.demo"));
  if (!pipeline.ok()) return Fail("pipeline", pipeline.error());
  std::cout << "== Pipeline \"line\" version 1 active: E -> W -> C, for events of type vesk.demo\n";

  if (auto err = (*acc)->Connect(Endpoint{port, server::testing::ReadFile(certs + "/ServerCA.crt")})) {
    return Fail("connect", err);
  }
  // Both actors start before E emits, so they are already serving and announced when the first job
  // comes. `w` and `c` own them and are read again at the end for the calls they recorded.
  auto w = TestActor::Start((*acc)->bus, (*acc)->ActorID("W"), Behaviour::kEcho);
  if (!w.ok()) return Fail("worker", w.error());
  auto c = TestActor::Start((*acc)->bus, (*acc)->ActorID("C"), Behaviour::kSucceed);
  if (!c.ok()) return Fail("consumer", c.error());
  std::cout << "== Connected over TLS with the account's certificate; W (echo) and C serve Process, announced ready\n";

  const api::UUID envelope = NewID();
  // 300 items of 1024 bytes make 307200 bytes, three times the limit of 102400, so the envelope
  // cannot travel in one piece and W has to fetch the rest itself.
  const auto fragments = Fragments(envelope, {NewEvent("vesk.demo", Items(300, 1024))}, 102400);
  std::cout << "== E emits envelope " << envelope.String() << ": one event of 300 items of 1 KiB, in "
            << fragments.size() << " fragments\n";
  api::BrokerClient broker = (*acc)->Broker("E");
  for (const auto& f : fragments) {
    // Fragments go out one by one, each after the ack of the one before. Only a failed call ends
    // the program; the status of an ack is printed, whatever it is.
    auto ack = broker.Output(OutputOf(f));
    if (!ack.ok()) return Fail("Output", ack.error());
    std::cout << "   ack " << vesk::EnvelopeAck_ReceptionStatus_Name(ack->status())
              << (ack->reason().empty() ? "" : " (" + ack->reason() + ")") << "\n";
  }

  std::optional<storage::Process> p;
  // The process may appear some time after the last ack, so the database is polled. The lambda
  // stores each lookup in `p`, which is why `p` holds a value once Eventually returns true.
  if (!Eventually([&] { return (p = ProcessOfTrigger(s, envelope)).has_value(); })) {
    std::cerr << "vesk-demo-road: no process for the envelope\n";
    return 1;
  }
  std::cout << "== Process " << p->ID.String() << "\n";
  // Pairs each actor with its node id in the pipeline. The ids are the lower-case "w" and "c", not
  // the actor names "W" and "C".
  const std::vector<storage::ProcessNode> nodes = {{(*acc)->ActorID("W"), "w"}, {(*acc)->ActorID("C"), "c"}};
  std::string last;
  storage::ProcessState st;
  // The deadline is set once, before the loop, on the steady clock, so changes of the system time
  // do not move it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    st = s.processes->GetState(utils::Context::Background(), p->ID);
    std::string line =
        vesk::Process_Status_Name(st.Status) + "; nodes: " + Nodes(st) + "; jobs: " + Jobs(s, p->ID, nodes);
    // The state is read about every 50 ms, up to some 1200 times in 60 s, so a line is printed
    // only when it differs from the last one. A state that lasts less than one pause may not show
    // up.
    if (line != last) std::cout << "   " << line << "\n";
    last = line;
    // Checked ahead of the deadline, so a process found ended on the last poll still counts as
    // ended.
    if (st.Status == vesk::Process_Status_DONE || st.Status == vesk::Process_Status_ERROR) break;
    if (std::chrono::steady_clock::now() > end) {
      std::cerr << "vesk-demo-road: the process did not end within 60 s\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Prints one entry for each recorded call, so a job that W received more than once shows more
  // than once. For an echo, first_bytes counts what came with the request and read_bytes the whole
  // first input.
  for (const auto& call : (*w)->Calls()) {
    std::cout << "== W's call: the request carried the envelope's start, " << call.first_bytes
              << " bytes of items (at most 102400 bytes travel in it); W read " << call.read_bytes
              << " bytes in all (the rest through Retrieve) and sent them on as envelope " << call.output.String()
              << (call.failure.empty() ? "" : "; failed: " + call.failure) << "\n";
  }
  for (const auto& call : (*c)->Calls()) {
    // C is fed by W, so this id can be compared with the output envelope in W's entry above; it is
    // not the envelope E emitted.
    std::cout << "== C's call: envelope " << api::MustUUIDFromBytes(call.request.inputs(0).envelope().id()).String()
              << ", ended SUCCESS\n";
  }
  const std::string log = ProcessLog(s, p->ID);
  if (!log.empty()) std::cout << "== Process log\n" << log;
  std::cout << "== The process ended " << vesk::Process_Status_Name(st.Status)
            << (st.StatusReason.empty() ? "" : ": " + st.StatusReason) << "\n";
  // `st` still holds the state from the last poll, the one that ended the loop, so ERROR gives
  // exit status 1 even though the whole road was printed.
  return st.Status == vesk::Process_Status_DONE ? 0 : 1;
}
