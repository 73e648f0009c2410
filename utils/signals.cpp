/*
 * Turns process signals into callbacks run on one waiting thread, and builds cancelable contexts
 * on top of them. Watch blocks signals and adds them to the waited set, Register ties a callback
 * to some of them, and Loop takes a pending signal and passes it to Dispatch. The set and the
 * registrations are shared between threads under mu_. Callbacks run outside that lock, because
 * ending a context calls back into Remove.
 */
#include "utils/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "utils/text.h"

namespace vesk::utils {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    default: {
      // Other signals take the system's text in lower case; without one the number is used, as in
      // "signal 99".
      const char* s = ::strsignal(sig);
      return s ? ToLowerASCII(s) : "signal " + std::to_string(sig);
    }
  }
}

namespace {

class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub hub;
    return hub;
  }

  ~SignalHub() {
    stop_.store(true);
    if (thread_.joinable()) {
      // Wakes the wait at once: a watched signal sent to the waiting thread
      // alone, taken and dropped since the hub is stopping.
      int wake = 0;
      {
        // The lock guards the set against a concurrent Watch. It must be released before the join
        // below, since Loop takes it in each round.
        std::lock_guard lk(mu_);
        for (int s = 1; s < NSIG && wake == 0; ++s) {
          if (sigismember(&set_, s) == 1) wake = s;
        }
      }
      if (wake != 0) pthread_kill(thread_.native_handle(), wake);
      thread_.join();
    }
  }

  void Watch(const std::vector<int>& signals) {
    sigset_t add;
    sigemptyset(&add);
    for (int s : signals) sigaddset(&add, s);
    // Blocking comes before the thread is created, because the new thread inherits this mask and
    // sigtimedwait needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &add, nullptr);
    std::lock_guard lk(mu_);
    for (int s : signals) sigaddset(&set_, s);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });
    }
  }

  uint64_t Register(const std::vector<int>& signals, std::function<void(int)> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    regs_.push_back(Reg{id, signals, std::move(fn)});
    for (int s : signals) asked_.insert(s);
    return id;
  }

  // Does nothing when Dispatch has already taken the registration out. Ids count up and are not
  // reused, so a late call cannot hit another entry.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(regs_, [&](const Reg& r) { return r.id == id; });
  }

 private:
  struct Reg {
    uint64_t id;
    std::vector<int> signals;
    std::function<void(int)> fn;
  };

  SignalHub() { sigemptyset(&set_); }

  void Loop() {
    pthread_setname_np(pthread_self(), "signals");
    while (!stop_.load()) {
      sigset_t set;
      {
        std::lock_guard lk(mu_);
        set = set_;
      }
      // A bounded wait, so that newly watched signals and the stop flag are
      // seen; signals arriving meanwhile stay pending.
      timespec ts{0, 200 * 1000 * 1000};
      int sig = ::sigtimedwait(&set, nullptr, &ts);
      // Zero or less means that the wait timed out or was interrupted; both lead to another look
      // at the stop flag and the set.
      if (sig <= 0 || stop_.load()) continue;
      Dispatch(sig);
    }
  }

  void Dispatch(int sig) {
    std::vector<std::function<void(int)>> fire;
    bool asked = false;
    {
      std::lock_guard lk(mu_);
      asked = asked_.count(sig) > 0;
      // Each registration takes one signal and is done.
      for (auto it = regs_.begin(); it != regs_.end();) {
        if (std::find(it->signals.begin(), it->signals.end(), sig) != it->signals.end()) {
          // Callbacks are moved out under the lock and run after it is released. Called in place,
          // cancel would end the context, whose OnDone calls Remove, which would wait for the
          // mutex this thread holds.
          fire.push_back(std::move(it->fn));
          it = regs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : fire) f(sig);
    if (!asked) {
      // Nobody ever watched this signal: let its default action happen.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      // raise sends the signal to this very thread, where it is blocked; without unblocking, it
      // would stay pending and be picked up by the next wait.
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
  }

  std::mutex mu_;
  sigset_t set_;
  // Grows with each registration and is not reduced when one ends, so a signal whose contexts are
  // all gone is dropped instead of taking its default action.
  std::set<int> asked_;
  std::vector<Reg> regs_;
  uint64_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void StartSignalWaiter(const std::vector<int>& signals) { SignalHub::Get().Watch(signals); }

Context ContextWithSignals(const Context& parent, const std::vector<int>& signals) {
  auto [ctx, cancel] = Context::WithCancelCause(parent);
  SignalHub& hub = SignalHub::Get();
  hub.Watch(signals);
  uint64_t id = hub.Register(signals, [cancel = cancel](int sig) {
    cancel(Error::New("caught signal: " + SignalName(sig)));
  });
  // Takes the callback out when the context ends for another reason, such as its parent ending.
  ctx.OnDone([id] { SignalHub::Get().Remove(id); });
  return ctx;
}

}  // namespace vesk::utils
