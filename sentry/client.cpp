#include "sentry/client.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

namespace vesk::sentry {

using utils::Error;

namespace {

// Set while the log callback runs on this thread: captures made from it
// are dropped instead of queued.
thread_local bool in_log_callback = false;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Kinds of event whose repeats are counted at once; beyond it a new kind
// goes out uncounted rather than growing the table.
constexpr size_t kMaxRepeatKinds = 1024;
// Enough of a message to tell kinds apart without keeping whole lines.
constexpr size_t kRepeatKeyText = 256;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "1.2.3.4:5", "[::1]:80", "[fe80::1%eth0]:80": what the NATS server puts
// before its lines about a connection.
bool LooksLikeAddress(std::string_view a) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == a.size()) return false;
  for (char c : a.substr(colon + 1))
    if (!IsDigit(c)) return false;
  std::string_view host = a.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '.' || c == '%'))
        return false;
    return true;
  }
  for (char c : host)
    if (!(IsDigit(c) || c == '.')) return false;
  return true;
}

std::string RepeatKey(const Event& e) {
  std::string_view text = WithoutPeerPrefix(e.message);
  std::string key = e.level;
  key.push_back('\n');
  if (text.empty() && !e.exception.empty()) {
    key += e.exception.front().type;
    key += ": ";
    key += e.exception.front().value;
  } else {
    key += text;
  }
  if (key.size() > kRepeatKeyText) key.resize(kRepeatKeyText);
  return key;
}

}  // namespace

std::string_view WithoutPeerPrefix(std::string_view m) {
  size_t sep = m.find(" - ");
  if (sep != std::string_view::npos && LooksLikeAddress(m.substr(0, sep))) m.remove_prefix(sep + 3);
  if (m.substr(0, 4) == "cid:") {
    size_t i = 4;
    while (i < m.size() && IsDigit(m[i])) ++i;
    if (i > 4 && m.substr(i, 3) == " - ") m.remove_prefix(i + 3);
  }
  return m;
}

struct Client::Impl {
  ClientOptions opts;
  Dsn dsn;
  std::string store_url;
  std::string auth_header;

  std::mutex mu;
  std::condition_variable wake;     // the sender: work or stop
  std::condition_variable drained;  // Flush: queue empty and nothing in flight
  std::deque<std::pair<std::string, std::string>> queue;  // (event id, body)
  bool in_flight = false;
  bool running = false;
  bool overflowing = false;  // a drop was logged; quiet until the queue drains
  bool failing = false;      // a failed post was logged; quiet until one succeeds
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> sent{0};
  std::thread thread;

  // Repeats per kind of event, under repeat_mu.
  struct RepeatCount {
    std::chrono::steady_clock::time_point window_start;
    size_t sent = 0;
    uint64_t left_out = 0;  // not yet reported
  };
  std::mutex repeat_mu;
  std::unordered_map<std::string, RepeatCount> repeats;
  std::atomic<uint64_t> repeated{0};

  std::chrono::steady_clock::time_point Now() const {
    return opts.clock ? opts.clock() : std::chrono::steady_clock::now();
  }

  // False when the event is one repeat too many and is to be left out;
  // else `carried` holds the repeats left out before it, to go with it.
  bool AdmitRepeat(const std::string& key, uint64_t& carried) {
    carried = 0;
    auto now = Now();
    std::lock_guard lock(repeat_mu);
    auto it = repeats.find(key);
    if (it == repeats.end()) {
      if (repeats.size() >= kMaxRepeatKinds) {
        auto expired = [&](const RepeatCount& r) { return now - r.window_start >= opts.repeat_window; };
        std::erase_if(repeats, [&](const auto& kv) { return expired(kv.second) && kv.second.left_out == 0; });
        if (repeats.size() >= kMaxRepeatKinds) std::erase_if(repeats, [&](const auto& kv) { return expired(kv.second); });
        if (repeats.size() >= kMaxRepeatKinds) return true;
      }
      it = repeats.emplace(key, RepeatCount{now, 0, 0}).first;
    }
    RepeatCount& r = it->second;
    if (now - r.window_start >= opts.repeat_window) {
      r.window_start = now;
      r.sent = 0;
    }
    if (r.sent >= opts.repeat_limit) {
      ++r.left_out;
      repeated.fetch_add(1);
      return false;
    }
    ++r.sent;
    carried = r.left_out;
    r.left_out = 0;
    return true;
  }

  // The event that was to carry `carried` was dropped after all.
  void GiveBackRepeats(const std::string& key, uint64_t carried) {
    if (carried == 0) return;
    std::lock_guard lock(repeat_mu);
    if (auto it = repeats.find(key); it != repeats.end()) it->second.left_out += carried;
  }

  void Log(const std::string& line) {
    if (!opts.log || in_log_callback) return;
    in_log_callback = true;
    try {
      opts.log(line);
    } catch (...) {
      // A failing logger must not take the sender down.
    }
    in_log_callback = false;
  }

  static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(p)->stopping.load() ? 1 : 0;  // non-zero aborts the transfer
  }

  // Posts one body; an empty error means the endpoint took it.
  Error Post(CURL* curl, const std::string& body) {
    CurlList headers;
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, ("X-Sentry-Auth: " + auth_header).c_str());
    h = curl_slist_append(h, "Expect:");
    headers.reset(h);
    curl_easy_setopt(curl, CURLOPT_URL, store_url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.http_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.http_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vesk/3.5.0");
    // The event goes to the DSN's host only, never elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return Error::New(fmt::format("HTTP status {}", status));
    return {};
  }

  void Run() {
    pthread_setname_np(pthread_self(), "sentry-sender");
    CurlHandle curl(curl_easy_init());
    std::unique_lock lock(mu);
    while (true) {
      wake.wait(lock, [&] { return stopping.load() || !queue.empty(); });
      if (stopping.load()) break;
      auto [id, body] = std::move(queue.front());
      queue.pop_front();
      in_flight = true;
      lock.unlock();
      Error err = curl ? Post(curl.get(), body) : Error::New("cannot make an HTTP handle");
      lock.lock();
      in_flight = false;
      if (err) {
        bool first = !failing;
        failing = true;
        if (first && !stopping.load()) {
          lock.unlock();
          Log(fmt::format("sentry: could not send event {} to {}: {}", id, store_url, err.message()));
          lock.lock();
        }
      } else {
        failing = false;
        sent.fetch_add(1);
      }
      if (queue.empty()) {
        overflowing = false;  // caught up: the next overflow is news again
        drained.notify_all();
      }
    }
    drained.notify_all();
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Stop(); }

utils::Result<std::unique_ptr<Client>> Client::New(ClientOptions opts) {
  auto dsn = ParseDsn(opts.dsn);
  if (!dsn.ok()) return dsn.error();
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->dsn = std::move(dsn.value());
  impl->store_url = impl->dsn.StoreURL();
  impl->auth_header = impl->dsn.AuthHeader();
  impl->opts = std::move(opts);
  if (impl->opts.queue_size == 0) impl->opts.queue_size = 1;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return;
  impl_->running = true;
  impl_->stopping = false;
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->Run();
    } catch (...) {
      impl->Log("sentry: the sender stopped on an unexpected failure");
    }
  });
}

void Client::Stop() {
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->stopping = true;
    t = std::move(impl_->thread);
  }
  impl_->wake.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lock(impl_->mu);
  impl_->queue.clear();
  impl_->drained.notify_all();
}

std::string Client::Capture(Event e) {
  return CaptureLazy([&]() -> std::optional<Event> { return std::move(e); });
}

std::string Client::CaptureLazy(const std::function<std::optional<Event>()>& make) {
  Impl& im = *impl_;
  if (in_log_callback) {
    im.dropped.fetch_add(1);
    return "";
  }
  // Counts the drop and logs the first of an overflow; false when there is
  // room. Under mu.
  auto full = [&](std::string& log_line) {
    if (im.running && im.queue.size() < im.opts.queue_size) return false;
    uint64_t n = im.dropped.fetch_add(1) + 1;
    if (im.running && !im.overflowing) {
      im.overflowing = true;
      log_line = fmt::format("sentry: the event queue is full ({} events waiting), dropping events; {} dropped so far",
                             im.queue.size(), n);
    }
    return true;
  };
  std::string log_line;
  bool dropped;
  {
    // Checked before the encoding, so a full queue costs the caller little.
    std::lock_guard lock(im.mu);
    dropped = full(log_line);
  }
  if (dropped) {
    if (!log_line.empty()) im.Log(log_line);
    return "";
  }
  std::optional<Event> made = make();
  if (!made) return "";
  Event& e = *made;
  // Counted in this process alone and never logged: a line about it would
  // come back here as one more event.
  std::string repeat_key;
  uint64_t carried = 0;
  if (im.opts.repeat_limit > 0) {
    repeat_key = RepeatKey(e);
    if (!im.AdmitRepeat(repeat_key, carried)) return "";
    if (carried > 0 && (e.extra.is_object() || e.extra.is_null())) e.extra["dropped-repeats"] = carried;
  }
  if (e.event_id.empty()) e.event_id = NewEventID();
  if (e.timestamp.IsZero()) e.timestamp = utils::Time::Now();
  if (e.release.empty()) e.release = im.opts.release;
  if (e.environment.empty()) e.environment = im.opts.environment;
  if (e.server_name.empty()) e.server_name = im.opts.server_name;
  Mask(e);
  // Encoded here so the queue holds no shared state; invalid UTF-8 is
  // replaced rather than failing the event.
  std::string body = ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard lock(im.mu);
    if (!full(log_line)) {
      im.queue.emplace_back(e.event_id, std::move(body));
      im.wake.notify_one();
      return e.event_id;
    }
  }
  im.GiveBackRepeats(repeat_key, carried);
  if (!log_line.empty()) im.Log(log_line);
  return "";
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  return im.drained.wait_for(lock, timeout, [&] { return im.queue.empty() && !im.in_flight; });
}

uint64_t Client::Dropped() const { return impl_->dropped.load(); }
uint64_t Client::Repeats() const { return impl_->repeated.load(); }
uint64_t Client::Sent() const { return impl_->sent.load(); }
const Dsn& Client::dsn() const { return impl_->dsn; }
const ClientOptions& Client::options() const { return impl_->opts; }

}  // namespace vesk::sentry
