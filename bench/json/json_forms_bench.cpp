// Throughput of the snake_case envelope writer and reader on a 1 MB
// envelope, beside nlohmann-json's dump and parse of the same content
// (same keys, same item texts) in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "client/api/json_forms.h"
#include "client/api/uuid.h"

using namespace vesk::api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRun = std::chrono::milliseconds(500);

// MB/s of f over `bytes` of output or input, repeated until kRun has passed.
template <class F>
double MBps(size_t bytes, F f) {
  f();
  long runs = 0;
  auto start = Clock::now();
  Clock::duration took{};
  do {
    f();
    ++runs;
    took = Clock::now() - start;
  } while (took < kRun);
  double secs = std::chrono::duration<double>(took).count();
  return static_cast<double>(bytes) * static_cast<double>(runs) / secs / 1e6;
}

// About 1 MB: 1000 events of 4 text items of 240 bytes; every tenth event
// holds JSON items, every tenth + 5 binary ones (to exercise the fallback).
vesk::Envelope MakeEnvelope() {
  vesk::Envelope env;
  env.set_id(UUIDV4()->ToBytes());
  env.set_last(true);
  std::string text(240, 'x');
  for (int i = 0; i < 1000; ++i) {
    auto* e = env.add_events();
    std::string id = UUIDV4()->ToBytes();
    env.add_eventids(id);
    e->set_id(id);
    e->set_type("order.created");
    e->set_index(1);
    e->set_itemcount(4);
    e->set_checksum(2901184282u);
    for (int k = 0; k < 4; ++k) {
      if (i % 10 == 0) {
        e->add_items(R"({"order":)" + std::to_string(i) + R"(,"lines":[1,2,3],"note":")" + text.substr(0, 200) + "\"}");
      } else if (i % 10 == 5) {
        e->add_items(std::string(180, '\xFF'));
      } else {
        e->add_items(text);
      }
    }
  }
  return env;
}

// The same content as a DOM, items already in their chosen forms.
nlohmann::json ToDOM(const std::string& written) { return nlohmann::json::parse(written); }

}  // namespace

int main() {
  vesk::Envelope env = MakeEnvelope();
  JSONStream first;
  MarshalJSONStream(env, first);
  if (first.Err()) {
    std::printf("write failed: %s\n", first.Err().message().c_str());
    return 1;
  }
  const std::string written = first.Buffer();
  const size_t size = written.size();
  nlohmann::json dom = ToDOM(written);

  double ours_write = MBps(size, [&] {
    JSONStream s;
    s.Reserve(size);
    MarshalJSONStream(env, s);
  });
  double nl_dump = MBps(size, [&] { std::string out = dom.dump(); });
  double ours_read = MBps(size, [&] {
    vesk::Envelope back;
    JSONReader r(written);
    UnmarshalJSONStream(&back, r);
  });
  double nl_parse = MBps(size, [&] { auto j = nlohmann::json::parse(written); });

  std::printf("envelope JSON size: %zu bytes\n", size);
  std::printf("snake_case writer: %.1f MB/s\n", ours_write);
  std::printf("nlohmann-json dump of the same content: %.1f MB/s\n", nl_dump);
  std::printf("ratio writer/nlohmann dump: %.2f\n", ours_write / nl_dump);
  std::printf("snake_case reader: %.1f MB/s\n", ours_read);
  std::printf("nlohmann-json parse of the same text: %.1f MB/s\n", nl_parse);
  std::printf("ratio reader/nlohmann parse: %.2f\n", ours_read / nl_parse);
  return 0;
}
