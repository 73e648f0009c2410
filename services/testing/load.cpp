/*
 * Runs numbered envelopes through the daemon and compares the database with totals worked out from
 * the same numbers. StartLoad has to come first, as it fills the mix and the served accounts that
 * RunRound's emitter threads use. An envelope's index alone fixes its road, size and payload
 * letter, so expected counts and bytes can be recomputed after a round instead of being collected
 * from the threads. CheckStored then multiplies those totals by what each road makes, and
 * LinesAboveWarn searches the logs of both sides.
 */
#include "services/testing/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/actor.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/logger/writer.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "client/settings.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"

namespace vesk::services::testing {

using namespace std::chrono_literals;
using Err = utils::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Sends on what it read, whole and in a new envelope of the same event type.
class LoadEcho : public client::ActorService, public client::ActorProcessService {
 public:
  Err Process(std::shared_ptr<client::ActorProcessingContext> ctx) override {
    // Gives the input up to 120 seconds to arrive whole; a timeout or other error ends the process
    // call with that error.
    auto in = ctx->CompleteEnvelope("default", 120s);
    if (!in.ok()) return in.error();
    std::string type, body;
    for (const auto& ev : (*in)->events()) {
      // Takes the first type that is not empty and joins the items of all events into one body.
      // The byte total is unchanged, which the response check in RunRound and the stored bytes in
      // CheckStored depend on.
      if (type.empty()) type = ev.type();
      for (const auto& item : ev.items()) body += item;
    }
    auto msg = envelope::NewBytesMessage(type, std::move(body));
    if (!msg.ok()) return msg.error();
    auto env = envelope::NewEnvelope({*msg});
    if (!env.ok()) return env.error();
    return ctx->Send("default", *env);
  }
};

// Returns success at once without reading its input; an empty Err means no error.
class LoadSink : public client::ActorService, public client::ActorProcessService {
 public:
  Err Process(std::shared_ptr<client::ActorProcessingContext>) override { return Err(); }
};

// The names "load.echo" and "load.sink" must match those StartLoad gives to ActorClientOptions.
const client::ActorServiceRegistration echoRegistration{
    "load.echo", [](std::shared_ptr<client::Actor>, const client::Settings&)
                     -> utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<LoadEcho>());
    }};
const client::ActorServiceRegistration sinkRegistration{
    "load.sink", [](std::shared_ptr<client::Actor>, const client::Settings&)
                     -> utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<LoadSink>());
    }};

// One consumer node served by both consumers: each gets the envelope (an
// output leads to one node; the node fans out to its actors).
std::string FanOutPipeline(const std::string& e, const std::string& c1, const std::string& c2,
                           const std::string& type) {
  return "nodes:\n"
         "  - id: e\n    type: emitter\n    actors: [" + e + "]\n    sourcematch: {eventtypes: [" + type + "]}\n"
         "    outputs: [default]\n"
         "  - id: c\n    type: consumer\n    actors: [" + c1 + ", " + c2 + "]\n    inputs: [default]\n"
         "edges:\n  - e -> c\n";
}

// Five worker nodes, alternating between the two workers, then c.
std::string ChainPipeline(const std::string& e, const std::string& w1, const std::string& w2, const std::string& c,
                          const std::string& type) {
  // Builds nodes and edges side by side, since the YAML needs them in two separate sections. The
  // edges come out as e -> w1, w1 -> w2 and so on up to w5 -> c.
  std::string nodes = "nodes:\n  - id: e\n    type: emitter\n    actors: [" + e +
                      "]\n    sourcematch: {eventtypes: [" + type + "]}\n    outputs: [default]\n";
  std::string edges = "edges:\n";
  std::string last = "e";
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "w" + std::to_string(i);
    // Node IDs and actors differ: nodes w1, w3 and w5 run on the first worker, w2 and w4 on the
    // second.
    nodes += "  - id: " + id + "\n    type: worker\n    actors: [" + (i % 2 == 1 ? w1 : w2) +
             "]\n    inputs: [default]\n    outputs: [default]\n";
    edges += "  - " + last + " -> " + id + "\n";
    last = id;
  }
  nodes += "  - id: c\n    type: consumer\n    actors: [" + c + "]\n    inputs: [default]\n";
  edges += "  - " + last + " -> c\n";
  return nodes + edges;
}

// The type holds both account and road, so an envelope matches just the pipeline it is meant for:
// "load.a0.fan" for account a0's fan-out.
std::string TypeOf(const std::string& account, LoadRoad road) {
  switch (road) {
    case LoadRoad::kFanOut:
      return "load." + account + ".fan";
    case LoadRoad::kChain:
      return "load." + account + ".chain";
    case LoadRoad::kRequest:
      break;
  }
  return "load." + account + ".ask";
}

// Jobs and stored envelopes each road makes per envelope.
constexpr int64_t kJobs[3] = {2, 6, 1};
// Both arrays are indexed by the LoadRoad value. Fan-out stores one envelope that two consumers
// handle. The chain has five workers and a consumer, so six jobs, and stores the emitted envelope
// plus five echoes. A request has one worker job and stores question and answer. A change to a
// pipeline's shape must be carried over here.
constexpr int64_t kEnvelopes[3] = {1, 6, 2};

std::string Payload(size_t n, int64_t index) { return std::string(n, static_cast<char>('a' + index % 26)); }

}  // namespace

// Indexes 0, 1 and 2 give fan-out, chain and request, then it repeats; the enum order must stay in
// step with kJobs and kEnvelopes.
LoadRoad RoadOf(int64_t index) { return static_cast<LoadRoad>(index % 3); }

size_t LoadSize(const LoadMix& mix, int64_t index) {
  if (mix.max_bytes <= mix.min_bytes) return mix.min_bytes;
  // A fixed sequence that fills the scale: the golden ratio's multiples.
  const double u = std::fmod(static_cast<double>(index) * 0.6180339887498949, 1.0);
  // Interpolates between the logarithms, so small and large sizes are equally frequent per factor.
  // From 1024 to 1048576 bytes, index 1 has u of about 0.618 and gives roughly 74,000 bytes.
  // min_bytes must be above zero here, as the logarithm of 0 is not finite.
  const double lo = std::log(static_cast<double>(mix.min_bytes)), hi = std::log(static_cast<double>(mix.max_bytes));
  return static_cast<size_t>(std::exp(lo + u * (hi - lo)));
}

struct LoadFixture::Served {
  std::string name;
  RegisteredAccount account;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<client::Actor> em;
};

LoadFixture::LoadFixture(std::string dir_prefix) : ServeFixture(std::move(dir_prefix)) {}
// Defined here because destroying the vector of unique_ptr needs the full Served type, which the
// header only declares.
LoadFixture::~LoadFixture() = default;

void LoadFixture::TearDown() {
  for (auto& s : served_) {
    // Drops the actor before its client is shut down; the clients and the control connection go
    // before the base fixture is torn down.
    s->em.reset();
    if (s->client) s->client->Shutdown();
  }
  served_.clear();
  if (ctl_) ctl_->Close();
  ctl_.reset();
  ServeFixture::TearDown();
}

void LoadFixture::StartLoad(const LoadMix& mix) {
  mix_ = mix;
  logs_ = std::make_shared<logger::BufferWriter>();
  Serve();
  // A fatal assertion inside Serve returns from that call only, so the failure has to be picked up
  // here.
  ASSERT_FALSE(HasFatalFailure());

  ctl_ = ConnectOperator("load-admin", admin_);
  ASSERT_TRUE(ctl_);
  // The ASSERT leaves just this lambda, which is why StartLoad checks HasFatalFailure after the
  // three calls.
  auto activate = [&](const std::string& name, const std::string& graph) {
    Err err = ActivatePipelineWith(*ctl_, name, graph);
    ASSERT_FALSE(err) << err.message();
  };

  for (int i = 0; i < mix.accounts; ++i) {
    auto s = std::make_unique<Served>();
    s->name = "a" + std::to_string(i);
    const std::string& a = s->name;
    s->account = RegisterAccount(a, {{a + "em", vesk::Actor::EMITTER},
                                     {a + "w1", vesk::Actor::WORKER},
                                     {a + "w2", vesk::Actor::WORKER},
                                     {a + "c1", vesk::Actor::CONSUMER},
                                     {a + "c2", vesk::Actor::CONSUMER}});
    // HasFailure also catches non-fatal failures. RegisterAccount returns a value, and ASSERT
    // can't be used directly in such a function.
    ASSERT_FALSE(HasFailure());
    activate(a + "-fan", FanOutPipeline(a + "em", a + "c1", a + "c2", TypeOf(a, LoadRoad::kFanOut)));
    activate(a + "-chain",
             ChainPipeline(a + "em", a + "w1", a + "w2", a + "c1", TypeOf(a, LoadRoad::kChain)));
    activate(a + "-ask", RequestPipeline(a + "em", a + "w2", TypeOf(a, LoadRoad::kRequest)));
    ASSERT_FALSE(HasFatalFailure());

    const std::string cdir = dir_ + "/" + a;
    // mkdir fails when the folder already exists, so accounts can't be set up twice in the same
    // dir_.
    ASSERT_EQ(::mkdir(cdir.c_str(), 0700), 0);
    // The emitter has no service in this list, since RunRound drives it directly through the actor
    // kept in em.
    auto o = ActorClientOptions(
        At(), s->account,
        {{a + "w1", "load.echo"}, {a + "w2", "load.echo"}, {a + "c1", "load.sink"}, {a + "c2", "load.sink"}}, cdir);
    ASSERT_TRUE(o.ok()) << o.error().message();
    const logger::Logger log(logger::BaseLogger(logs_)
                                 .With()
                                 .Str("app", "vesk-client")
                                 .Str("account", a)
                                 .Logger()
                                 .WithMinLevel(logger::Level::Warn));
    auto c = client::NewClient(logs_, std::move(o).value(), log);
    ASSERT_TRUE(c.ok()) << c.error().message();
    s->client = *c;
    ASSERT_FALSE(s->client->Startup(true)) << logs_->Contents();
    s->em = s->client->GetActorByName(a + "em");
    ASSERT_TRUE(s->em);
    served_.push_back(std::move(s));
  }
}

LoadRound LoadFixture::RunRound(int64_t n) {
  LoadRound round;
  std::mutex mu;
  // Called from many emitter threads, hence the lock. Each caller returns right after it, so a
  // failure ends that thread while the others go on taking indexes.
  auto fail = [&](std::string why) {
    std::lock_guard lk(mu);
    if (round.failures.size() < 10) round.failures.push_back(std::move(why));
  };
  std::atomic<int64_t> done{0}, bytes{0};
  const int64_t first = emitted_;
  // One counter per account, starting at the account's position and advancing by the number of
  // accounts. With four accounts and n = 10, account 1 gets 1, 5 and 9, and stops at 13. No index
  // is taken twice or left to two accounts.
  std::vector<std::atomic<int64_t>> next(served_.size());
  for (size_t a = 0; a < served_.size(); ++a) next[a] = static_cast<int64_t>(a);
  const auto accounts = static_cast<int64_t>(served_.size());
  // Every emission's limit; a lost process fails its emitter instead of
  // hanging the round.
  auto limit = utils::Context::WithTimeout(utils::Context::Background(), 30min);

  std::atomic<bool> sampling{true};
  // A sample every 200 ms (the sampler's own period, nothing waits on it).
  std::thread sampler([&] {
    while (sampling) {
      // A value of zero or less is treated as no reading and left out. The list needs no lock,
      // because it is read only after the sampler has been joined.
      const long kib = DaemonKiB("VmRSS");
      if (kib > 0) round.rss_kib.push_back(kib);
      std::this_thread::sleep_for(200ms);
    }
  });

  const auto start = Clock::now();
  std::vector<std::thread> emitters;
  for (size_t a = 0; a < served_.size(); ++a) {
    for (int t = 0; t < mix_.in_flight; ++t) {
      // Copies a because the loop changes it; the other locals can be captured by reference since
      // every thread is joined before the round returns.
      emitters.emplace_back([&, a] {
        Served& s = *served_[a];
        for (;;) {
          // fetch_add returns the value before the addition, so each thread of the account gets
          // its own k.
          const int64_t k = next[a].fetch_add(accounts);
          if (k >= n) return;
          const int64_t index = first + k;
          const LoadRoad road = RoadOf(index);
          const size_t size = LoadSize(mix_, index);
          const std::string what = s.name + " envelope " + std::to_string(index) + " (" + std::to_string(size) +
                                   " bytes): ";
          auto msg = envelope::NewBytesMessage(TypeOf(s.name, road), Payload(size, index));
          if (!msg.ok()) return fail(what + msg.error().message());
          auto env = envelope::NewEnvelope({*msg});
          if (!env.ok()) return fail(what + env.error().message());
          if (road == LoadRoad::kRequest) {
            auto response = s.em->Request(limit.first, *env);
            if (!response.ok()) return fail(what + response.error().message());
            auto whole = envelope::Complete(*response, 120s);
            if (!whole.ok()) return fail(what + "response: " + whole.error().message());
            size_t got = 0;
            for (const auto& ev : (*whole)->events()) {
              for (const auto& item : ev.items()) got += item.size();
            }
            // Compares the length only, which must equal what was sent because the worker echoes
            // the whole body.
            if (got != size) return fail(what + "response of " + std::to_string(got) + " bytes");
          } else {
            auto e = s.em->Emit(limit.first, *env);
            if (!e.ok()) return fail(what + e.error().message());
            // The result is kept until the emission is closed, so that Close runs on failure as
            // well.
            Err ended = (*e)->WaitCompletion();
            (*e)->Close();
            if (ended) return fail(what + ended.message());
          }
          ++done;
          bytes += static_cast<int64_t>(size);
        }
      });
    }
  }
  for (auto& t : emitters) t.join();
  // Taken before the sampler is joined, so that its last sleep of up to 200 ms isn't counted.
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  round.envelopes = done;
  round.bytes = bytes;
  for (long kib : round.rss_kib) round.max_rss_kib = std::max(round.max_rss_kib, kib);
  // Totals follow the plan, not the done counter: all n envelopes are counted even when some
  // failed, and CheckStored then expects them in the database. The sizes must come from the same
  // mix and indexes the emitters used.
  for (int64_t k = 0; k < n; ++k) {
    const int r = static_cast<int>(RoadOf(first + k));
    ++counts_[r];
    bytes_[r] += static_cast<int64_t>(LoadSize(mix_, first + k));
  }
  emitted_ += n;
  return round;
}

std::vector<std::string> LoadFixture::CheckStored() const {
  std::vector<std::string> out;
  auto expect = [&](const std::string& what, const std::string& sql, int64_t want) {
    // Raw gives the result as text, so the expected number is turned into text too.
    const std::string got = storages_->Raw(sql);
    if (got != std::to_string(want)) out.push_back(what + ": " + got + ", expected " + std::to_string(want));
  };
  int64_t jobs = 0, envelopes = 0, bytes = 0;
  // After a first round of 4, the counts are 2, 1 and 1: jobs are 4 + 6 + 1 = 11 and stored
  // envelopes 2 + 6 + 2 = 10. The queries count whole tables, so the database may hold nothing but
  // this load.
  for (int r = 0; r < 3; ++r) {
    jobs += kJobs[r] * counts_[r];
    envelopes += kEnvelopes[r] * counts_[r];
    bytes += kEnvelopes[r] * bytes_[r];
  }
  expect("processes", "SELECT count(*) FROM process", emitted_);
  expect("processes DONE", "SELECT count(*) FROM process_state WHERE status = 'DONE'", emitted_);
  expect("jobs", "SELECT count(*) FROM job", jobs);
  expect("jobs SUCCESS", "SELECT count(*) FROM job WHERE status = 'SUCCESS'", jobs);
  expect("stored envelopes", "SELECT count(*) FROM envelope", envelopes);
  expect("stored envelopes complete", "SELECT count(*) FROM envelope WHERE status = 'complete'", envelopes);
  // The sum over no rows is NULL; coalesce makes it 0 so that it compares equal when nothing was
  // emitted.
  expect("stored item bytes", "SELECT coalesce(sum(octet_length(data)), 0) FROM item", bytes);
  return out;
}

std::vector<std::string> LoadFixture::LinesAboveWarn() const {
  std::vector<std::string> out;
  auto scan = [&](const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // With exceptions off, bad JSON gives a discarded value that is not an object. The level
      // then stays empty and the line is reported.
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::string level;
      if (j.is_object() && j.contains("level") && j["level"].is_string()) level = j["level"].get<std::string>();
      // A line that is not a log record is a fault of its own.
      if (level.empty() || (level != "trace" && level != "debug" && level != "info" && level != "warn")) {
        out.push_back(line);
      }
    }
  };
  scan(Log());
  // The buffer exists only once StartLoad has run; before that just the daemon's log is scanned.
  if (logs_) scan(logs_->Contents());
  return out;
}

}  // namespace vesk::services::testing
