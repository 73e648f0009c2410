// Store and read throughput of a 100 MB envelope of three events in
// 768000-byte fragments, for both SQL envelope storages, beside plain
// bytea inserts of the same sizes on the same database in the same run.
// The peak resident size of each phase is printed: fragments are made one
// at a time and reads stream, so it must not depend on the envelope's size.
// Then: a 3000-event envelope read whole by the first design, and the
// fragment design storing 60 and 120 fragments sent last first (its peak
// must not grow with their count), and the placement of waiting fragments
// among 300000 stored ones.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"
#include "client/api/checksum.h"
#include "client/api/vesk.pb.h"
#include "storage/sql/envelope_samples_test.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/model/dbmap.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Context;

constexpr size_t kItemSize = 64000;
constexpr size_t kItemsPerFragment = 12;  // 768000 bytes
constexpr size_t kEvents = 3;
constexpr int64_t kReadBudget = 524288;

using vesk::bench::HighWaterKiB;
using vesk::bench::ResetHighWater;
using vesk::bench::ResidentKiB;

vesk::api::UUID MakeID(uint32_t n, uint8_t tag) {
  vesk::api::UUID::Bytes b{};
  b[0] = tag;
  b[6] = 0x40;
  b[8] = 0x80;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return vesk::api::UUID(b);
}

// An envelope made fragment by fragment: items follow each other event
// after event; nothing of it is kept.
class Envelope {
 public:
  Envelope(vesk::api::UUID id, size_t total_bytes) : id_(id) {
    items_ = (total_bytes + kItemSize - 1) / kItemSize;
    per_event_ = (items_ + kEvents - 1) / kEvents;
    for (size_t e = 0; e < kEvents; ++e) {
      events_[e] = MakeID(static_cast<uint32_t>(e + 1), 0xe0);
      types_[e] = "bench.event" + std::to_string(e);
      vesk::api::Checksum c = vesk::api::EventChecksum(events_[e], types_[e]);
      for (size_t i = 0; i < Count(e); ++i) c = c.Update(Item(e, i));
      sums_[e] = c.AsUint32();
    }
  }
  size_t Fragments() const { return (items_ + kItemsPerFragment - 1) / kItemsPerFragment; }
  uint64_t Bytes() const { return static_cast<uint64_t>(items_) * kItemSize; }
  const vesk::api::UUID& id() const { return id_; }

  vesk::Envelope Fragment(size_t k) const {
    vesk::Envelope f;
    f.set_id(id_.ToBytes());
    if (k == 0) {
      for (const auto& e : events_) f.add_eventids(e.ToBytes());
    }
    vesk::Event* part = nullptr;
    size_t part_event = kEvents;
    for (size_t g = k * kItemsPerFragment; g < std::min(items_, (k + 1) * kItemsPerFragment); ++g) {
      size_t e = g / per_event_, i = g % per_event_;
      if (e != part_event) {
        part = f.add_events();
        part_event = e;
        part->set_id(events_[e].ToBytes());
        // Parts are numbered from 1 per event; fragment k holds part
        // (k - first fragment of the event) + 1.
        size_t first_fragment = (e * per_event_) / kItemsPerFragment;
        part->set_index(k - first_fragment + 1);
        if (part->index() == 1) {
          part->set_type(types_[e]);
          part->set_itemcount(Count(e));
          part->set_checksum(sums_[e]);
        }
      }
      part->add_items(Item(e, i));
    }
    f.set_last(k + 1 == Fragments());
    return f;
  }

 private:
  size_t Count(size_t e) const { return std::min(per_event_, items_ - std::min(items_, e * per_event_)); }
  static std::string Item(size_t e, size_t i) {
    std::string s(kItemSize, '\0');
    uint32_t x = static_cast<uint32_t>(e * 1000003 + i * 7919 + 1);
    for (size_t j = 0; j < s.size(); ++j) {
      x = x * 1664525u + 1013904223u;
      s[j] = static_cast<char>(x >> 24);
    }
    return s;
  }

  vesk::api::UUID id_;
  size_t items_ = 0, per_event_ = 0;
  vesk::api::UUID events_[kEvents];
  std::string types_[kEvents];
  uint32_t sums_[kEvents] = {};
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double MBps(uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

struct Phase {
  double seconds = 0;
  uint64_t bytes = 0;
  long peak_growth_kib = 0;
};

Phase Measure(const std::function<uint64_t()>& body) {
  ResetHighWater();
  long base = ResidentKiB();
  auto start = Clock::now();
  uint64_t bytes = body();
  Phase p;
  p.seconds = Seconds(start);
  p.bytes = bytes;
  p.peak_growth_kib = HighWaterKiB() - base;
  return p;
}

uint64_t Store(vesk::storage::EnvelopeStorage& st, const Envelope& env) {
  for (size_t k = 0; k < env.Fragments(); ++k) {
    auto r = st.StoreEnvelope(Context::Background(), env.Fragment(k));
    if (r.Err) throw vesk::utils::Exception(r.Err);
  }
  return env.Bytes();
}

// Reads from the start until complete (or until `limit` seconds have
// passed); the item bytes read.
uint64_t Read(vesk::storage::EnvelopeStorage& st, const Envelope& env, double limit, bool* finished) {
  auto start = Clock::now();
  auto pos = vesk::storage::EnvelopeReadPos::StartPos();
  uint64_t bytes = 0;
  *finished = false;
  while (Seconds(start) < limit) {
    auto r = st.ReadEnvelope(Context::Background(), env.id(), pos, kReadBudget);
    if (r.Err) throw vesk::utils::Exception(r.Err);
    for (const auto& e : r.Fragment->events()) {
      for (const auto& it : e.items()) bytes += it.size();
    }
    pos = r.NextPos;
    if (pos.Complete) {
      *finished = true;
      break;
    }
  }
  return bytes;
}

// Stores the fragments of `env` last first; the first one places them all.
uint64_t StoreReversed(vesk::storage::EnvelopeStorage& st, const Envelope& env) {
  for (size_t k = env.Fragments(); k-- > 0;) {
    auto r = st.StoreEnvelope(Context::Background(), env.Fragment(k));
    if (r.Err) throw vesk::utils::Exception(r.Err);
    if (k == 0 && r.State.Status != vesk::storage::EnvelopeStorageReceptionComplete) {
      throw vesk::utils::Exception("the reversed envelope did not complete");
    }
  }
  return env.Bytes();
}

void Report(const char* what, const Phase& p, double raw_mbps, bool finished = true) {
  double mbps = MBps(p.bytes, p.seconds);
  std::printf("%s: %.1f MB in %.2f s, %.1f MB/s (raw bytea insert %.1f MB/s, ratio %.2f)%s, peak RSS growth %ld KiB\n",
              what, static_cast<double>(p.bytes) / 1e6, p.seconds, mbps, raw_mbps, mbps / raw_mbps,
              finished ? "" : " [stopped at the time limit]", p.peak_growth_kib);
}

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("envelopestorage");
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 8);
    auto& db = dbm->db();
    const auto bg = Context::Background();
    // Earlier runs on a kept cluster leave their envelopes: start clean.
    db.Exec(bg, "DELETE FROM envelope WHERE id IN ($1, $2)", MakeID(1, 0xbe), MakeID(2, 0xbe));
    db.Exec(bg, "DELETE FROM envelope_storage WHERE envelope_id IN ($1, $2)", MakeID(1, 0xbe), MakeID(2, 0xbe));
    db.Exec(bg, "DELETE FROM envelope_storage_data WHERE envelope_id IN ($1, $2)", MakeID(1, 0xbe), MakeID(2, 0xbe));

    const size_t total = 100 * 1000 * 1000;
    Envelope first_env(MakeID(1, 0xbe), total);
    std::printf("envelope: %.1f MB of %zu-byte items in %zu fragments of up to %zu bytes, %zu events\n",
                static_cast<double>(first_env.Bytes()) / 1e6, kItemSize, first_env.Fragments(),
                kItemSize * kItemsPerFragment, kEvents);

    // The reference: one bytea row per fragment, each in its own statement.
    db.Exec(bg, "CREATE TABLE IF NOT EXISTS bench_raw_bytea (id serial PRIMARY KEY, data bytea NOT NULL)");
    db.Exec(bg, "TRUNCATE bench_raw_bytea");
    Phase raw = Measure([&] {
      uint64_t bytes = 0;
      for (size_t k = 0; k < first_env.Fragments(); ++k) {
        vesk::Envelope f = first_env.Fragment(k);
        std::string data = f.SerializeAsString();
        bytes += data.size();
        db.Exec(bg, "INSERT INTO bench_raw_bytea (data) VALUES ($1)", vesk::sqldb::Bytes(std::move(data)));
      }
      return bytes;
    });
    const double raw_mbps = MBps(raw.bytes, raw.seconds);
    std::printf("raw bytea insert of fragment-sized rows: %.1f MB in %.2f s, %.1f MB/s, peak RSS growth %ld KiB\n",
                static_cast<double>(raw.bytes) / 1e6, raw.seconds, raw_mbps, raw.peak_growth_kib);
    // The same bytes as rows of one item each, as the first design keeps them.
    db.Exec(bg, "TRUNCATE bench_raw_bytea");
    Phase raw_items = Measure([&] {
      uint64_t bytes = 0;
      for (size_t k = 0; k < first_env.Fragments(); ++k) {
        vesk::Envelope f = first_env.Fragment(k);
        for (const auto& e : f.events()) {
          for (const auto& it : e.items()) {
            bytes += it.size();
            db.Exec(bg, "INSERT INTO bench_raw_bytea (data) VALUES ($1)", vesk::sqldb::Bytes(it));
          }
        }
      }
      return bytes;
    });
    std::printf("raw bytea insert of %zu-byte rows: %.1f MB in %.2f s, %.1f MB/s\n", kItemSize,
                static_cast<double>(raw_items.bytes) / 1e6, raw_items.seconds, MBps(raw_items.bytes, raw_items.seconds));
    db.Exec(bg, "DROP TABLE bench_raw_bytea");

    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::EnvelopeStorage first(dbm, quiet);
    vesk::sqlstorage::EnvelopeStorageNG ng(dbm, quiet);
    auto clean = [&] {
      db.Exec(bg, "DELETE FROM envelope WHERE id IN ($1, $2)", MakeID(1, 0xbe), MakeID(2, 0xbe));
      db.Exec(bg, "DELETE FROM envelope_storage WHERE envelope_id IN ($1, $2)", MakeID(1, 0xbe), MakeID(2, 0xbe));
      db.Exec(bg, "DELETE FROM envelope_storage_data WHERE envelope_id IN ($1, $2)", MakeID(1, 0xbe),
              MakeID(2, 0xbe));
    };

    // The same phases on a fifth of the envelope first: the peaks must match.
    for (size_t bytes : {total / 5, total}) {
      clean();
      Envelope a(MakeID(1, 0xbe), bytes), b(MakeID(2, 0xbe), bytes);
      std::string tag = std::to_string(bytes / 1000000) + " MB envelope, ";
      Report((tag + "first design store").c_str(), Measure([&] { return Store(first, a); }), raw_mbps);
      bool done = false;
      Phase fr = Measure([&] { return Read(first, a, 20, &done); });
      Report((tag + "first design read (budget 524288)").c_str(), fr, raw_mbps, done);
      Report((tag + "fragment design store").c_str(), Measure([&] { return Store(ng, b); }), raw_mbps);
      Phase nr = Measure([&] { return Read(ng, b, 20, &done); });
      Report((tag + "fragment design read").c_str(), nr, raw_mbps, done);
      std::printf("%sfragment design read rate vs first design: %.2f (goal at least 0.5)\n", tag.c_str(),
                  MBps(nr.bytes, nr.seconds) / MBps(fr.bytes, fr.seconds));
    }
    clean();

    // Many small events: 3000 events of one 1000-byte item, read whole at
    // the director's budget. Reference: the same items as plain inserts.
    {
      namespace samples = vesk::sqlstorage::testing;
      const auto many_id = MakeID(3, 0xbe);
      db.Exec(bg, "DELETE FROM envelope WHERE id = $1", many_id);
      std::vector<samples::SampleEvent> evs;
      for (uint32_t e = 0; e < 3000; ++e) {
        evs.push_back({MakeID(e + 1, 0xe7), "bench.many", samples::SampleItems({1000}, static_cast<char>(e))});
      }
      auto frags = samples::CutEnvelope(many_id, evs, 768000);
      db.Exec(bg, "CREATE TABLE IF NOT EXISTS bench_raw_bytea (id serial PRIMARY KEY, data bytea NOT NULL)");
      auto start = Clock::now();
      for (const auto& e : evs) db.Exec(bg, "INSERT INTO bench_raw_bytea (data) VALUES ($1)", vesk::sqldb::Bytes(e.items[0]));
      const double raw_s = Seconds(start);
      db.Exec(bg, "DROP TABLE bench_raw_bytea");
      for (const auto& f : frags) {
        auto r = first.StoreEnvelope(bg, f);
        if (r.Err) throw vesk::utils::Exception(r.Err);
      }
      start = Clock::now();
      auto pos = vesk::storage::EnvelopeReadPos::StartPos();
      uint64_t bytes = 0;
      int reads = 0;
      while (!pos.Complete && Seconds(start) < 60) {
        auto r = first.ReadEnvelope(bg, many_id, pos, 102400);
        if (r.Err) throw vesk::utils::Exception(r.Err);
        for (const auto& e : r.Fragment->events()) {
          for (const auto& it : e.items()) bytes += it.size();
        }
        pos = r.NextPos;
        ++reads;
      }
      const double read_s = Seconds(start);
      std::printf(
          "3000-event envelope (%.1f MB), first design read whole (budget 102400): %.3f s in %d reads%s "
          "(raw insert of its 3000 items %.3f s, ratio %.2f; goal under 1 s)\n",
          static_cast<double>(bytes) / 1e6, read_s, reads, pos.Complete ? "" : " [stopped at the time limit]", raw_s,
          read_s / raw_s);
      db.Exec(bg, "DELETE FROM envelope WHERE id = $1", many_id);
    }

    // Fragments sent last first wait unplaced until the first arrives.
    {
      long peaks[2] = {0, 0};
      double secs[2] = {0, 0};
      const size_t counts[2] = {60, 120};
      for (int i = 0; i < 2; ++i) {
        clean();
        // Three items short of full, so that no event begins a fragment:
        // no fragment but the first can be placed before the first.
        Envelope env(MakeID(2, 0xbe), (counts[i] * kItemsPerFragment - 3) * kItemSize);
        Phase p = Measure([&] { return StoreReversed(ng, env); });
        peaks[i] = p.peak_growth_kib;
        secs[i] = p.seconds;
        std::printf("fragment design, %zu fragments (%.1f MB) stored last first: %.2f s, %.1f MB/s (raw bytea insert "
                    "%.1f MB/s, ratio %.2f), peak RSS growth %ld KiB\n",
                    env.Fragments(), static_cast<double>(p.bytes) / 1e6, p.seconds, MBps(p.bytes, p.seconds), raw_mbps,
                    MBps(p.bytes, p.seconds) / raw_mbps, p.peak_growth_kib);
      }
      std::printf("reversed fragments, peak RSS growth 120 vs 60: %ld vs %ld KiB (ratio %.2f; goal: no growth), time "
                  "ratio %.2f\n",
                  peaks[1], peaks[0], peaks[0] > 0 ? static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]) : 0.0,
                  secs[0] > 0 ? secs[1] / secs[0] : 0.0);
      clean();
    }

    // Placing waiting fragments among many stored ones: each placement
    // must find its row by index, whatever else the table holds.
    {
      namespace samples = vesk::sqlstorage::testing;
      const size_t others = 300000;
      db.Exec(bg,
              "INSERT INTO envelope_storage_data (envelope_id, fragment_id, findex, data) "
              "SELECT md5(g::text)::uuid, 'bench' || lpad(g::text, 59, '0'), 1, '\\x00' "
              "FROM generate_series(1, $1::int) g",
              static_cast<int64_t>(others));
      db.Exec(bg, "ANALYZE envelope_storage_data");
      const auto small_id = MakeID(4, 0xbe);
      std::vector<samples::SampleEvent> one = {
          {MakeID(1, 0xe8), "bench.small", samples::SampleItems(std::vector<size_t>(40, 100), 's')}};
      auto frags = samples::CutEnvelope(small_id, one, 100);
      for (size_t k = frags.size(); k-- > 1;) {
        auto r = ng.StoreEnvelope(bg, frags[k]);
        if (r.Err) throw vesk::utils::Exception(r.Err);
      }
      auto start = Clock::now();
      auto r = ng.StoreEnvelope(bg, frags[0]);
      const double place_s = Seconds(start);
      if (r.Err) throw vesk::utils::Exception(r.Err);
      start = Clock::now();
      for (int i = 0; i < 40; ++i) {
        db.Exec(bg, "INSERT INTO envelope_storage_data (envelope_id, fragment_id, findex, data) VALUES ($1, $2, 0, $3)",
                MakeID(5, 0xbe), "benchref" + std::to_string(i), vesk::sqldb::Bytes(std::string(100, 'r')));
      }
      const double insert_s = Seconds(start) / 40;
      std::printf("fragment design, placing %zu waiting fragments among %zu stored: %.2f ms per fragment "
                  "(plain insert %.2f ms, ratio %.1f)\n",
                  frags.size() - 1, others, place_s * 1e3 / static_cast<double>(frags.size() - 1), insert_s * 1e3,
                  place_s / static_cast<double>(frags.size() - 1) / insert_s);
      db.Exec(bg, "DELETE FROM envelope_storage_data WHERE fragment_id LIKE 'bench%' OR envelope_id IN ($1, $2)",
              small_id, MakeID(5, 0xbe));
      db.Exec(bg, "DELETE FROM envelope_storage WHERE envelope_id = $1", small_id);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "envelopestorage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
