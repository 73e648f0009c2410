// libFuzzer target: the protocol reader, CONNECT options and the
// subscription index fed with whatever the reader slices out of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "natsserver/connect.h"
#include "natsserver/parser.h"
#include "natsserver/subject.h"
#include "natsserver/sublist.h"

namespace {

using namespace vesk::natsserver;

// Traps when the parser or the index breaks a rule. Every method returns true, so Parse stops
// early only on an error.
class FuzzHandler : public ParserHandler {
 public:
  bool OnConnect(std::string_view json) override {
    ConnectOptions o;
    if (ParseConnectOptions(json, o)) headers = o.headers;
    return true;
  }
  bool OnPub(const PubArgs& a, std::string_view payload) override {
    if (static_cast<int64_t>(payload.size()) != a.size) __builtin_trap();
    // Holds for PUB as well, whose header_size is -1.
    if (a.header_size > a.size) __builtin_trap();
    if (IsValidLiteralSubject(a.subject)) {
      auto r = index.Match(a.subject);
      for (auto& s : r->psubs)
        if (!SubjectMatches(s->subject, a.subject)) __builtin_trap();
    }
    return true;
  }
  bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) override {
    // New subscriptions are ignored once 65 are held, which bounds the work of one input.
    if (!IsValidSubject(subject) || subs.size() > 64) return true;
    auto s = std::make_shared<Subscription>();
    s->subject = std::string(subject);
    s->queue = std::string(queue);
    s->sid = std::string(sid);
    auto [it, fresh] = subs.emplace(s->sid, s);
    // A repeated sid keeps the first subscription in the map, and the second must then stay out of
    // the index or the final counts would differ.
    if (fresh) index.Insert(s);
    return true;
  }
  bool OnUnsub(std::string_view sid, int64_t) override {
    auto it = subs.find(std::string(sid));
    if (it != subs.end()) {
      // The index and the map change together, so a subscription found in the map has to be in the
      // index. It is removed there before the erase ends the iterator.
      if (!index.Remove(it->second)) __builtin_trap();
      subs.erase(it);
    }
    return true;
  }
  bool OnPing() override { return true; }
  bool OnPong() override { return true; }

  bool headers = false;
  Sublist index;
  std::unordered_map<std::string, SubscriptionPtr> subs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so that splits land everywhere.
  size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  FuzzHandler h;
  Parser p(h, 1024, 4096);
  p.set_headers_enabled(true);
  size_t i = 0;
  while (i < size) {
    size_t n = chunk < size - i ? chunk : size - i;
    std::string copy(reinterpret_cast<const char*>(data) + i, n);  // each read is its own buffer
    ParseResult r = p.Parse(copy.data(), copy.size());
    if (r.error != ParseError::kNone) break;
    if (r.consumed > n) __builtin_trap();
    // Advancing by n rather than by `consumed` works because the handler does not ask to stop.
    i += n;
  }
  // Checked after a parse error too, since the operations before it must have left both in step.
  if (h.index.count() != h.subs.size()) __builtin_trap();
  return 0;
}
