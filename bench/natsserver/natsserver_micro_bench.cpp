// Hot paths of the embedded NATS server on their own: the protocol reader
// against a bare newline scan of the same bytes (its floor), and a cached
// index match against an uncached walk of the same trie.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "natsserver/parser.h"
#include "natsserver/sublist.h"

namespace {

using namespace vesk::natsserver;
using Clock = std::chrono::steady_clock;

// The parser reports each protocol operation through these callbacks. They all return true and
// only OnPub does any work, two additions, so the measured time is nearly all the parser's own.
class Counting : public ParserHandler {
 public:
  size_t msgs = 0, bytes = 0;
  bool OnConnect(std::string_view) override { return true; }
  bool OnPub(const PubArgs& a, std::string_view p) override {
    ++msgs;
    bytes += p.size() + a.subject.size();
    return true;
  }
  bool OnSub(std::string_view, std::string_view, std::string_view) override { return true; }
  bool OnUnsub(std::string_view, int64_t) override { return true; }
  bool OnPing() override { return true; }
  bool OnPong() override { return true; }
};

// Takes the callable as a template parameter, so no std::function call is added to the timed work.
template <typename F>
double Seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  // 64 KB reads full of 128-byte publications, as a fast publisher sends them.
  std::string one = "PUB bench.subject.x 128\r\n" + std::string(128, 'p') + "\r\n";
  // Only whole messages go in: one is 25 + 128 + 2 = 155 bytes, so 422 fit (65410 bytes) and a
  // 423rd would pass 65536. Each Parse call therefore starts and ends on a message boundary.
  std::string read;
  while (read.size() + one.size() <= 64 * 1024) read += one;
  const size_t per_read = read.size() / one.size();
  constexpr int kReads = 20000;

  Counting h;
  Parser p(h, 4096, 1 << 20);
  double parse = Seconds([&] {
    for (int i = 0; i < kReads; ++i) p.Parse(read.data(), read.size());
  });
  size_t lines = 0;
  double scan = Seconds([&] {
    for (int i = 0; i < kReads; ++i) {
      const char* s = read.data();
      const char* end = s + read.size();
      // Each publication holds two newlines, one after the arguments and one after the payload, so
      // a read adds 844 to lines. At the end of the buffer the length is 0, memchr returns null
      // and the loop stops.
      while (const void* nl = std::memchr(s, '\n', static_cast<size_t>(end - s))) {
        ++lines;
        s = static_cast<const char*>(nl) + 1;
      }
    }
  });
  double msgs = static_cast<double>(per_read) * kReads;
  // The run counts only if every publication reached OnPub. Testing lines also keeps the scan's
  // result in use, so the compiler can't drop the loop.
  if (h.msgs != per_read * kReads || lines == 0) return 1;
  // The ratio is scan time over parse time: 0.50x means the parser takes twice as long as the bare
  // scan.
  std::printf("parser 128 B PUB            %8.2f M msg/s   newline scan %8.2f M msg/s   ratio %.2fx\n", msgs / parse / 1e6,
              msgs / scan / 1e6, scan / parse);

  Sublist sl;
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_shared<Subscription>();
    s->subject = "svc." + std::to_string(i) + ".*";
    s->sid = std::to_string(i);
    sl.Insert(s);
    subs.push_back(s);
  }
  for (const char* pattern : {"svc.>", "svc.*.call", ">"}) {
    auto s = std::make_shared<Subscription>();
    s->subject = pattern;
    s->sid = pattern;
    sl.Insert(s);
    subs.push_back(s);
  }
  std::vector<std::string> subjects;
  // Gives svc.0.call to svc.995.call in steps of 5. Each matches four subscriptions: its own
  // svc.N.* and the three patterns above.
  for (int i = 0; i < 200; ++i) subjects.push_back("svc." + std::to_string(i * 5) + ".call");
  constexpr int kMatches = 2000000;
  size_t found = 0;
  double cached = Seconds([&] {
    for (int i = 0; i < kMatches; ++i) found += sl.Match(subjects[i % subjects.size()])->psubs.size();
  });
  // Every round changes the index with a wildcard, which empties the cache:
  // nothing comes from it.
  auto churn = std::make_shared<Subscription>();
  churn->subject = "other.*";
  churn->sid = "churn";
  constexpr int kUncached = 200000;
  double uncached = Seconds([&] {
    for (int i = 0; i < kUncached; ++i) {
      // Odd rounds insert and even rounds remove, so churn is never in the index twice. Its
      // subject matches none of the svc subjects, and the time of these changes is part of the
      // uncached figure.
      if (i % 2) sl.Insert(churn);
      else sl.Remove(churn);
      found += sl.Match(subjects[i % subjects.size()])->psubs.size();
    }
  });
  if (found == 0) return 1;
  double cached_rate = kMatches / cached, uncached_rate = kUncached / uncached;
  std::printf("index match, 1003 subs      %8.2f M/s cached   %8.2f M/s with changes   ratio %.2fx\n", cached_rate / 1e6,
              uncached_rate / 1e6, cached_rate / uncached_rate);
  return 0;
}
