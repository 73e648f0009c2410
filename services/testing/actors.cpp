/*
 * Plays an actor towards the daemon and answers process requests according to a chosen Behaviour.
 * A request comes in on the NATS subscription, passes Agent::Admit, and goes through the
 * ActorAgentHandler and its worker pool to Agent::Process, where Run acts out the behaviour and
 * sends states back over CutConn. One mutex in Agent guards the behaviour, the texts, the counters
 * and the recorded calls, and one condition variable wakes both held calls and waiting tests.
 * Start subscribes before it reports the actor ready; Stop unsubscribes before it closes the pool.
 */
#include "services/testing/actors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/services/serving.h"
#include "client/api/vesk.services.h"
#include "services/testing/fragments.h"

namespace vesk::services::testing {

using utils::Error;

// The replies' connection: once cut, what the handler publishes (records,
// heartbeats, ends of streams) is dropped as a dead connection drops it,
// while the calls still come in on the account's connection.
class TestActor::CutConn : public busrpc::RPCConn {
 public:
  explicit CutConn(std::shared_ptr<busrpc::RPCConn> c) : c_(std::move(c)) {}
  // Set by kSucceedThenCut and cleared by Agent::Set. Atomic because the publishing methods read
  // it without the Agent's lock.
  std::atomic<bool> cut{false};

  utils::Result<std::unique_ptr<busrpc::Subscription>> ChanSubscribe(
      const std::string& subject, std::shared_ptr<busrpc::MsgChannel> ch) override {
    return c_->ChanSubscribe(subject, std::move(ch));
  }
  Error Publish(const std::string& subject, std::string_view data) override {
    // Reports success, so the publisher does not learn that the message was dropped.
    if (cut) return Error();
    return c_->Publish(subject, data);
  }
  Error PublishRequest(const std::string& subject, const std::string& reply, std::string_view data) override {
    if (cut) return Error();
    return c_->PublishRequest(subject, reply, data);
  }
  // Not affected by the cut: only Publish and PublishRequest look at the flag.
  utils::Result<busrpc::Msg> Request(const std::string& subject, std::string_view data,
                                     busrpc::Duration timeout) override {
    return c_->Request(subject, data, timeout);
  }
  utils::Result<std::unique_ptr<busrpc::Subscription>> Subscribe(const std::string& subject,
                                                                 busrpc::MsgHandler cb) override {
    return c_->Subscribe(subject, std::move(cb));
  }
  utils::Result<std::unique_ptr<busrpc::Subscription>> SubscribeSync(const std::string& subject) override {
    return c_->SubscribeSync(subject);
  }
  const busrpc::ServedSubjects* Served() const override { return c_->Served(); }
  std::unique_ptr<busrpc::PendingRequest> WatchRefusal(const std::string& subject, const std::string& reply,
                                                       busrpc::RefusedFunc refused) override {
    return c_->WatchRefusal(subject, reply, std::move(refused));
  }

 private:
  std::shared_ptr<busrpc::RPCConn> c_;
};

// Each call is counted twice, in taken_ when it arrives and in done_ when it ends, so a test can
// wait for either moment. Several pool workers may be in Process at once; Run is entered without
// the lock so that a slow call does not hold up the others.
class TestActor::Agent : public api::ActorAgentServer {
 public:
  Agent(const api::Client& api, api::UUID actor, Behaviour b, bool keep_calls, std::shared_ptr<CutConn> replies)
      : api_(api), actor_(actor), keep_calls_(keep_calls), replies_(std::move(replies)), behaviour_(b) {}

  // Called on the delivery thread before the handler: whether the request
  // goes on to Process.
  bool Admit() {
    std::lock_guard<std::mutex> l(m_);
    if (behaviour_ != Behaviour::kSilent) return true;
    // A silent call never reaches the handler, so the caller gets no answer. It is recorded
    // without its request, whatever keep_calls_ says, and counts as taken and done at once.
    ActorCall c;
    c.behaviour = Behaviour::kSilent;
    calls_.push_back(std::move(c));
    ++taken_;
    ++done_;
    cv_.notify_all();
    return false;
  }

  Error Process(const utils::Context& ctx, const vesk::ActorProcessRequest& request,
                const std::function<void(const vesk::ActorProcessingState&)>& send) override {
    ActorCall call;
    call.request = request;
    std::string reason;
    uint64_t release;
    {
      // Behaviour, text and release count are fixed here for the whole call. A later Set therefore
      // does not change what this call does, except that it ends a hold.
      std::lock_guard<std::mutex> l(m_);
      call.behaviour = behaviour_;
      reason = behaviour_ == Behaviour::kFail ? failure_ : reason_;
      release = releases_;
      ++taken_;
      cv_.notify_all();
    }
    Error err = Run(ctx, call, reason, release, send);
    if (err) call.failure = err.message();
    std::lock_guard<std::mutex> l(m_);
    // Without keep_calls_ a call that ends well is counted but not stored, so CallCount can be
    // larger than the size of Calls. A kTooBusy call returns an error and is stored in either
    // case.
    if (keep_calls_ || err) calls_.push_back(std::move(call));
    // Raised under the same lock as the push, so whoever wakes from WaitFor finds a stored call
    // already in Calls.
    ++done_;
    cv_.notify_all();
    return err;
  }

  // Also undoes a cut and frees held calls. A freed call ends without sending anything more; it
  // does not take up the new behaviour.
  void Set(Behaviour b) {
    std::lock_guard<std::mutex> l(m_);
    behaviour_ = b;
    replies_->cut = false;
    ++releases_;
    cv_.notify_all();
  }
  void SetReason(std::string r) {
    std::lock_guard<std::mutex> l(m_);
    reason_ = std::move(r);
  }
  void SetFailure(std::string text) {
    std::lock_guard<std::mutex> l(m_);
    failure_ = std::move(text);
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    ++releases_;
    cv_.notify_all();
  }
  std::vector<ActorCall> Calls() const {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(m_);
    return done_;
  }
  // n is a total since the start, not a number of further calls: after two finished calls, 3 waits
  // for one more. False when the limit passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return done_ >= n; });
  }
  // Serves behaviours such as kHold, where the call has arrived but done_ does not move until it
  // is released.
  bool WaitForTaken(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return taken_ >= n; });
  }

 private:
  Error Run(const utils::Context& ctx, ActorCall& call, const std::string& reason, uint64_t release,
            const std::function<void(const vesk::ActorProcessingState&)>& send) {
    vesk::ActorProcessingState st;
    *st.mutable_context() = call.request.context();
    switch (call.behaviour) {
      case Behaviour::kEcho:
      case Behaviour::kRead:
        // SUCCESS is sent only after the input was read and, for kEcho, the output was accepted;
        // an error from Echo ends the call with no state sent.
        if (auto err = Echo(ctx, call)) return err;
        st.set_status(vesk::ActorProcessingState::SUCCESS);
        send(st);
        return Error();
      case Behaviour::kSucceed:
        st.set_status(vesk::ActorProcessingState::SUCCESS);
        send(st);
        return Error();
      case Behaviour::kDetach:
        // Returning after RUNNING ends the call but not the processing, which TestActor::End can
        // finish later.
        st.set_status(vesk::ActorProcessingState::RUNNING);
        send(st);
        return Error();
      case Behaviour::kEndEarly: {
        // A copy, because st is still needed for RUNNING. The end goes to the Director first, so
        // it is reported before the call has sent any state.
        vesk::ActorProcessingState end = st;
        end.set_status(vesk::ActorProcessingState::SUCCESS);
        if (auto err = api_.Director->ProcessingEnd(actor_.String(), end)) return err;
        st.set_status(vesk::ActorProcessingState::RUNNING);
        send(st);
        return Error();
      }
      case Behaviour::kTooBusy:
        // Refuses at the level of the call: an RPC error and no processing state.
        return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, reason);
      case Behaviour::kLeave:
        st.set_status(vesk::ActorProcessingState::RUNNING);
        st.set_actorleaving(true);
        send(st);
        // The state with the leaving flag is sent before the Sentinel is told, and the call then
        // stays open until it is released.
        if (auto err = api_.Sentinel->ActorLeaving(actor_.String())) return err;
        Hold(ctx, release);
        return Error();
      case Behaviour::kHold:
        Hold(ctx, release);
        return Error();
      case Behaviour::kFail: {
        // The failure travels as a state with a message while the call itself succeeds, so without
        // keep_calls_ it is not recorded, unlike kTooBusy.
        st.set_status(vesk::ActorProcessingState::ERROR);
        auto* m = st.add_messages();
        m->set_level(vesk::ERROR);
        m->set_text(reason);
        send(st);
        return Error();
      }
      case Behaviour::kSucceedThenCut:
        st.set_status(vesk::ActorProcessingState::SUCCESS);
        send(st);
        // Comes after SUCCESS was handed to send; what the handler publishes from here on is
        // dropped until Set clears the flag.
        replies_->cut = true;
        return Error();
      // Admit normally stops silent calls. One gets here when the behaviour turned silent between
      // Admit and Process, and it ends with no state sent.
      case Behaviour::kSilent:
        break;
    }
    return Error();
  }

  // Until Release (or a change of behaviour) after the call began, or the
  // request's end.
  void Hold(const utils::Context& ctx, uint64_t release) {
    // Comparing with the count taken when the call began means an early Release is not missed:
    // with release 4 and releases_ already at 5, the loop is not entered. The wait goes in steps
    // of 50 ms because the end of ctx does not notify cv_.
    std::unique_lock<std::mutex> l(m_);
    while (releases_ == release && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(50));
  }

  Error Echo(const utils::Context& ctx, ActorCall& call) {
    // Only the first input is echoed or read; a request without inputs is an error.
    if (call.request.inputs_size() == 0) return Error::New("echo: no input");
    const auto& in = call.request.inputs(0);
    // Begins with the fragment carried by the request itself; Retrieve appends the others behind
    // it.
    std::vector<vesk::Envelope> fragments{in.envelope()};
    // first_bytes covers only what came with the request, read_bytes later covers everything: 300
    // bytes in the request and 700 retrieved give 300 and 1000.
    for (const auto& e : in.envelope().events()) {
      for (const auto& i : e.items()) call.first_bytes += i.size();
    }
    // A complete position means that the request already held the whole input, so nothing is
    // retrieved.
    if (!in.position().complete()) {
      auto err = api_.EnvelopeStorage->Retrieve(
          ctx, "actor", actor_.String(), in.position(),
          [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& f) {
            fragments.push_back(f.fragment());
          });
      if (err) return err;
    }
    if (call.behaviour == Behaviour::kRead) {
      for (const auto& f : fragments) {
        for (const auto& e : f.events()) {
          for (const auto& i : e.items()) {
            call.read_bytes += i.size();
            call.items.push_back(i);
          }
        }
      }
      // kRead stops here and emits no output, so call.output is not set.
      return Error();
    }
    auto output = api::UUIDV4();
    if (!output.ok()) return output.error();
    call.output = *output;
    // The output is cut afresh from the items read: a read that overtakes
    // the input's reception can end with a fragment that carries no items,
    // and forwarding it after the output is complete would be refused.
    std::vector<TestEvent> events;
    for (const auto& f : fragments) {
      for (const auto& e : f.events()) {
        const api::UUID eid = api::MustUUIDFromBytes(e.id());
        // Fragments of one event share its id; matching on it joins their items into one event
        // again, with events in order of first appearance.
        auto it = std::find_if(events.begin(), events.end(), [&](const TestEvent& t) { return t.id == eid; });
        // insert may move the vector's storage, so the iterator it returns replaces the old one.
        if (it == events.end()) it = events.insert(events.end(), TestEvent{eid, e.type(), {}});
        for (const auto& i : e.items()) {
          call.read_bytes += i.size();
          call.items.push_back(i);
          it->items.push_back(i);
        }
      }
    }
    api::BrokerClient broker = api_.NewBroker(actor_.String());
    for (const auto& f : Fragments(call.output, events, 102400)) {
      vesk::OutputRequest req = OutputOf(f);
      *req.mutable_context() = call.request.context();
      auto ack = broker.Output(req);
      if (!ack.ok()) return ack.error();
      // A refusal comes as a status inside an answer that itself succeeded, so both checks are
      // needed.
      if (ack->status() == vesk::EnvelopeAck::ERROR) return Error::New("echo output refused: " + ack->reason());
    }
    return Error();
  }

  // Refers to the client owned by the TestActor, which has to outlive this object.
  const api::Client& api_;
  const api::UUID actor_;
  const bool keep_calls_;
  const std::shared_ptr<CutConn> replies_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Behaviour behaviour_;
  std::string reason_ = "test actor is busy";
  std::string failure_ = "test actor failed";
  // A counter and not a flag: one Release frees the calls holding now, while a call that begins
  // later takes the new value and holds again.
  uint64_t releases_ = 0;
  size_t taken_ = 0, done_ = 0;
  std::vector<ActorCall> calls_;
};

utils::Result<std::unique_ptr<TestActor>> TestActor::Start(const BusClient& bus, const api::UUID& actor,
                                                           Behaviour behaviour, ActorServing serving) {
  std::unique_ptr<TestActor> t(new TestActor());
  t->nc_ = bus.nc;
  t->conn_ = bus.conn;
  t->api_ = std::make_unique<api::Client>(bus.conn);
  t->actor_ = actor;
  // Only the handler's replies pass through the cut. api_ stays on bus.conn, so calls to the
  // Director and the Sentinel still get out after it.
  auto replies = std::make_shared<CutConn>(bus.conn);
  t->agent_ = std::make_shared<Agent>(*t->api_, actor, behaviour, serving.keep_calls, replies);
  const std::string id = actor.String();
  const api::ServingSettings settings = api::ActorAgentServing(id);
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  t->cancel_ = cancel;
  // serving.workers can raise the number from the settings but not lower it: 8 against 4 gives 8,
  // 2 against 4 gives 4.
  t->pool_ = busrpc::NewRPCWorkerPool(ctx, std::max(serving.workers, settings.pool->workers),
                                      settings.pool->max_pending, settings.pool->max_wait);
  t->handler_ = std::make_unique<api::ActorAgentHandler>(t->pool_, replies, t->agent_);
  t->handler_->SetEncodings(settings.encodings);
  // The callback keeps raw pointers, so the subscription has to go before the agent and the
  // handler do; Stop, which the destructor calls too, drops it first.
  Agent* agent = t->agent_.get();
  api::ActorAgentHandler* handler = t->handler_.get();
  auto sub = bus.nc->QueueSubscribe("vesk.default.actoragent." + id + ".process", settings.queue_group,
                                    [agent, handler](busrpc::Msg m) {
                                      if (agent->Admit()) handler->Handler(m);
                                    });
  if (!sub.ok()) return sub.error();
  t->sub_ = std::move(sub).value();
  // The server must know the subscription before the actor is reported ready, since requests may
  // follow at once.
  if (auto err = bus.nc->Flush()) return err;
  if (auto err = t->Ready()) return err;
  return t;
}

TestActor::~TestActor() { Stop(); }

// May be called again, as sub_ and pool_ are reset, and also after a Start that failed halfway,
// hence the null checks. Requests are shut off first, then held calls are freed, and only then is
// the context cancelled and the pool closed. agent_ stays, so Calls and CallCount still work
// afterwards.
void TestActor::Stop() {
  if (sub_) {
    (void)sub_->Unsubscribe();
    sub_.reset();
  }
  if (agent_) agent_->Release();
  if (pool_) {
    cancel_();
    pool_->ClosePool(std::chrono::seconds(1));
    pool_.reset();
  }
}

void TestActor::Set(Behaviour behaviour) { agent_->Set(behaviour); }
void TestActor::SetBusyReason(std::string reason) { agent_->SetReason(std::move(reason)); }
void TestActor::SetFailure(std::string text) { agent_->SetFailure(std::move(text)); }
void TestActor::Release() { agent_->Release(); }

Error TestActor::Ready() const { return api_->Sentinel->ActorReady(actor_.String()); }
Error TestActor::Leave() const { return api_->Sentinel->ActorLeaving(actor_.String()); }

// Ends a processing from outside its call, for example one that kDetach left running; context must
// be the one from its request.
Error TestActor::End(const vesk::ProcessingContext& context, vesk::ActorProcessingState_Status status,
                     const std::vector<std::string>& messages) const {
  vesk::ActorProcessingState st;
  *st.mutable_context() = context;
  st.set_status(status);
  for (const auto& text : messages) {
    auto* m = st.add_messages();
    m->set_level(vesk::NOTICE);
    m->set_text(text);
  }
  return api_->Director->ProcessingEnd(actor_.String(), st);
}

utils::Result<std::vector<vesk::ActorProcessRequest>> TestActor::RunningRequests() const {
  std::vector<vesk::ActorProcessRequest> out;
  auto err = api_->Director->GetRunningActorRequestList(
      utils::Context::Background(), actor_.String(),
      [&](const utils::Context&, const vesk::ActorProcessRequest& r) { out.push_back(r); });
  // On an error the requests collected so far are dropped with it.
  if (err) return err;
  return out;
}

std::vector<ActorCall> TestActor::Calls() const { return agent_->Calls(); }
size_t TestActor::CallCount() const { return agent_->Count(); }
bool TestActor::WaitForCalls(size_t n, std::chrono::milliseconds limit) const { return agent_->WaitFor(n, limit); }
bool TestActor::WaitForTaken(size_t n, std::chrono::milliseconds limit) const {
  return agent_->WaitForTaken(n, limit);
}

vesk::OutputRequest OutputOf(const vesk::Envelope& fragment, const std::string& output) {
  vesk::OutputRequest r;
  r.set_output(output);
  *r.mutable_envelope() = fragment;
  return r;
}

// Sends the fragments in the given order and stops at the first error or refusal; those already
// accepted are not taken back.
Error Emit(const api::BrokerClient& broker, const std::vector<vesk::Envelope>& fragments) {
  for (const auto& f : fragments) {
    auto ack = broker.Output(OutputOf(f));
    if (!ack.ok()) return ack.error();
    if (ack->status() == vesk::EnvelopeAck::ERROR) return Error::New("emission refused: " + ack->reason());
  }
  return Error();
}

}  // namespace vesk::services::testing
