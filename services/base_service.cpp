#include "services/base_service.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>

#include "client/api/busrpc/served.h"
#include "client/api/services/client.h"
#include "client/api/vesk.pb.h"

namespace vesk::services {

namespace {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A whoami subject carries an API key as its next token: log lines show
// "<redacted>" in its place.
std::string LoggedSubject(std::string_view subject) {
  constexpr std::string_view kWhoAmI = "vesk.default.client.whoami.";
  if (subject.substr(0, kWhoAmI.size()) != kWhoAmI) return std::string(subject);
  std::string_view rest = subject.substr(kWhoAmI.size());
  size_t dot = rest.find('.');
  std::string out(kWhoAmI);
  out += "<redacted>";
  if (dot != std::string_view::npos) out.append(rest.substr(dot));
  return out;
}

// Lowers the count when the handler returns, whichever way it ends.
struct TaskScope {
  TaskCounter& t;
  ~TaskScope() { t.Done(); }
};

}  // namespace

BaseService::BaseService(BaseServiceParams p)
    : Name(p.name),
      Log(p.opts.Logger.With().Str("service", p.name).Logger()),
      Conn(p.opts.Conn),
      root_ctx_(std::move(p.root)),
      shutdown_timeout_(p.opts.ShutdownTimeout.count() == 0
                            ? std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultShutdownTimeout)
                            : p.opts.ShutdownTimeout) {}

BaseService::~BaseService() {
  if (stop_) stop_();
  // A running emergency shut-down ends first: it still writes the watch
  // state read below, and no new one may start on an object being destroyed.
  std::thread emergency;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    emergency = std::move(emergency_);
  }
  if (emergency.joinable() && emergency.get_id() != std::this_thread::get_id()) emergency.join();
  if (emergency.joinable()) emergency.detach();
  if (watching_) root_ctx_.RemoveOnDone(root_watch_);
  JoinThreads();
}

utils::Error BaseService::Startup() {
  // Derived from the background, not from the root: the root's end shuts
  // the service down in order instead of cancelling it abruptly.
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  Ctx = ctx;
  stop_ = cancel;
  if (watching_) root_ctx_.RemoveOnDone(root_watch_);
  watching_ = true;
  root_watch_ = root_ctx_.OnDone([this] {
    std::lock_guard lk(mu_);
    if (closing_ || emergency_.joinable()) return;
    emergency_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "svc-emergency");
      if (utils::Error err = Shutdown()) Log.Error().Err(err).Msg("emergency shutdown failed");
    });
  });
  return {};
}

utils::Error BaseService::Shutdown() {
  std::lock_guard guard(shutdown_mu_);
  utils::Error err = UnsubscribeAll();
  // From here on no new message reaches the service.
  if (stop_) {
    if (!Tasks.WaitFor(shutdown_timeout_)) {
      // Late tasks watching the context may now give up; the wait goes on.
      stop_();
      Tasks.Wait();
    }
    stop_();
  } else {
    Tasks.Wait();
  }
  if (watching_) {
    root_ctx_.RemoveOnDone(root_watch_);
    watching_ = false;
  }
  std::vector<std::unique_ptr<busrpc::Subscription>> retired;
  {
    std::lock_guard lk(mu_);
    retired.swap(retired_);
  }
  retired.clear();
  JoinThreads();
  return err;
}

void BaseService::BlindShutdown() {
  if (utils::Error err = Shutdown()) Log.Error().Err(err).Msg("shutdown failed");
}

void BaseService::AddSubscription(std::unique_ptr<busrpc::Subscription> sub) {
  // What a service listens to is no place for an answer either.
  if (Conn && sub) Conn->AddServed(sub->Subject());
  std::lock_guard lk(mu_);
  subs_.push_back(std::move(sub));
}

utils::Error BaseService::SubscribeProcessEvents(std::function<void(const vesk::CoreEvent&)> handle) {
  auto sub = api::NewClient(Conn).CoreEvents->ProcessSubscribe(
      [handle = std::move(handle)](vesk::CoreEvent ev) { handle(ev); });
  if (!sub.ok()) return sub.error();
  utils::Error limits = (*sub)->SetPendingLimits(-1, -1);
  AddSubscription(std::move(sub).value());
  return limits;
}

SubscriptionDef BaseService::HandlerQueueSubscribe(std::shared_ptr<RPCHandler> handler, std::string queue) {
  SubscriptionDef def;
  def.Subject = handler->Subject();
  def.Queue = std::move(queue);
  def.Handler = [this, handler = std::move(handler)](busrpc::Msg m) {
    Tasks.Add();
    TaskScope scope{Tasks};
    handler->Handler(std::move(m));
  };
  return def;
}

busrpc::MsgHandler BaseService::RefusingReflectedRequests(busrpc::MsgHandler handler) {
  return [this, handler = std::move(handler)](busrpc::Msg m) {
    if (!m.reply.empty()) {
      // The answer would go out with this daemon's rights onto a subject it
      // serves, and be taken there as a request of its own.
      if (std::string served = Conn->Served()->Match(m.reply); !served.empty()) {
        Log.Warn()
            .Str("subject", LoggedSubject(m.subject))
            .Str("reply-subject", LoggedSubject(m.reply))
            .Str("served-subject", served)
            .Msg("request refused: its reply subject is served here");
        return;
      }
    }
    handler(std::move(m));
  };
}

utils::Error BaseService::SubscribeAll(const std::vector<SubscriptionDef>& defs) {
  for (const auto& d : defs) {
    if (!Conn) return busrpc::ErrInvalidConnection;
    Conn->AddServed(d.Subject);
    auto sub = Conn->QueueSubscribe(d.Subject, d.Queue, RefusingReflectedRequests(d.Handler));
    if (!sub) return sub.error();
    std::lock_guard lk(mu_);
    subs_.push_back(std::move(*sub));
  }
  // Started means served: until the server has the subscriptions, a
  // request sent at once on another connection finds no responder. A
  // connection that is down sends them again when it is back.
  if (!defs.empty()) {
    if (utils::Error err = Conn->Flush(std::chrono::seconds(2))) {
      Log.Warn().Err(err).Msg("subscriptions not confirmed by the NATS server yet");
    }
  }
  return {};
}

utils::Error BaseService::UnsubscribeAll() {
  std::vector<std::unique_ptr<busrpc::Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    subs.swap(subs_);
  }
  utils::Error last;
  for (auto& s : subs) {
    if (utils::Error err = s->Unsubscribe()) {
      Log.Error().Err(err).Str("subject", s->Subject()).Msg("error unsubscribing from");
      last = err;
    }
  }
  std::lock_guard lk(mu_);
  for (auto& s : subs) retired_.push_back(std::move(s));
  return last;
}

size_t BaseService::SubscriptionCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void BaseService::SafeTaskDone(std::exception_ptr ep) {
  if (ep) {
    Log.Error().Str("stack", StackTrace()).Str("error", ExceptionText(ep)).Msg("caught panic in Tasks.Done()");
  }
  TaskDone();
}

void BaseService::Go(std::string thread_name, std::function<void()> body) {
  TaskAdd();
  std::thread t([this, thread_name = std::move(thread_name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      SafeTaskDone(std::current_exception());
      return;
    }
    SafeTaskDone();
  });
  std::lock_guard lk(mu_);
  threads_.push_back(std::move(t));
}

void BaseService::JoinThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task that shuts its own service down
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace vesk::services
