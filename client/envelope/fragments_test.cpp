/*
 * Checks both directions of the conversion between envelopes and fragments. The round trip writes
 * an envelope while ToFragments cuts it, shuffles the fragments and has a reader take the rebuilt
 * messages while the fragments are still being added. Hand-made fragments then show when
 * BuilderFromFragment releases messages, which failures cancel the reception and which leave it
 * open. The last tests stop ToFragments by a canceled context, a failed message and a repeated ID,
 * and follow the error to the writers and the result.
 */
#include "client/envelope/fragments.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/api/vesk.pb.h"

namespace vesk::envelope {
namespace {

api::UUID RandomID() { return api::UUIDV4().value(); }

struct Collected {
  std::mutex mu;
  std::vector<std::shared_ptr<vesk::Envelope>> fragments;
  // The closure keeps a bare pointer to this object, which must outlive the ToFragments call.
  // Pushes come from message tasks, hence the lock; the tests read the vector without it, since
  // nothing is pushed after ToFragments returned.
  api::PushFragmentFunc Func() {
    return [this](std::shared_ptr<vesk::Envelope> f) {
      std::lock_guard<std::mutex> l(mu);
      fragments.push_back(std::move(f));
    };
  }
};

// Also holds what the reader received. Chunks are kept apart rather than joined, so the comparison
// covers the chunk boundaries as well as the bytes.
struct Expected {
  api::UUID id;
  std::string type;
  std::vector<std::string> chunks;
  api::Checksum checksum;
};

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Messages of three kinds, the streamed ones written while they are cut.
TEST(Fragments, RandomRoundTripInAnyOrder) {
  std::random_device rd;
  for (int round = 0; round < 12; ++round) {
    // Printed with a failure so that the drawn sizes and bytes can be repeated; the IDs and the
    // interleaving of the threads still differ from run to run.
    const unsigned seed = rd();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto env = NewOpenedEnvelope().value();
    std::vector<Expected> want;
    std::vector<std::pair<MessageChunkWriter, std::vector<std::string>>> streams;
    const int n = 1 + rng() % 5;
    for (int i = 0; i < n; ++i) {
      Expected e{RandomID(), fmt::format("type.{}", i), {}, {}};
      int kind = rng() % 3;
      if (kind == 0) {
        e.chunks.push_back(RandomBytes(rng, rng() % 3000));
        auto m = NewBytesMessageWithID(e.type, e.chunks[0], e.id).value();
        e.checksum = m->Checksum();
        ASSERT_FALSE(env->Add(m));
      } else if (kind == 1) {
        // Just over the split limit at least, so the message is streamed: 256001 bytes give five
        // chunks of 51200 and one of a single byte.
        std::string content = RandomBytes(rng, 256001 + rng() % 100000);
        auto m = NewBytesMessageWithID(e.type, content, e.id).value();
        for (size_t off = 0; off < content.size(); off += DefaultChunkSize) {
          e.chunks.push_back(content.substr(off, DefaultChunkSize));
        }
        e.checksum = m->Checksum();
        ASSERT_FALSE(env->Add(m));
      } else {
        // The sum starts from the ID and type and then takes in each chunk; with k at 0 it stays
        // at that start value.
        api::Checksum sum = api::EventChecksum(e.id, e.type);
        int k = rng() % 40;
        for (int j = 0; j < k; ++j) {
          e.chunks.push_back(RandomBytes(rng, rng() % 20000));
          sum = sum.Update(e.chunks.back());
        }
        e.checksum = sum;
        // Half of them announce their checksum beforehand.
        auto mc = NewMessageChunkWriterWithID(e.type, rng() % 2 ? sum : api::Checksum(), e.id);
        ASSERT_FALSE(env->Add(mc.message));
        streams.emplace_back(mc, e.chunks);
      }
      want.push_back(std::move(e));
    }
    std::thread writer([&] {
      for (auto& [mc, chunks] : streams) {
        for (const auto& c : chunks) ASSERT_FALSE(mc.writer->Write(c));
        ASSERT_FALSE(mc.writer->Close());
      }
      env->Close();
    });
    Collected out;
    const size_t maxSize = 200 + rng() % 100000;
    auto err = ToFragments(utils::Context::Background(), env, maxSize, out.Func());
    writer.join();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(out.fragments.empty());
    EXPECT_TRUE(out.fragments.back()->last());

    std::shuffle(out.fragments.begin(), out.fragments.end(), rng);
    BuilderFromFragment rebuilt(env->ID());
    // The reader works while the fragments arrive.
    std::vector<Expected> got;
    // Starts on an open, empty envelope and waits there. It alone writes got, which the test reads
    // after the join.
    std::thread reader([&] {
      auto e = ForEachMessage(*rebuilt.Envelope(), [&](const MessagePtr& m) {
        Expected g{m->ID(), m->MsgType(), {}, {}};
        auto rerr = ForEachChunkString(*m, [&](std::string c) {
          g.chunks.push_back(std::move(c));
          return utils::Error();
        });
        // Taken after the last chunk, because the checksum may come with a later fragment than the
        // first chunks.
        g.checksum = m->Checksum();
        got.push_back(std::move(g));
        return rerr;
      });
      EXPECT_FALSE(e) << e.message();
    });
    for (const auto& f : out.fragments) {
      auto aerr = rebuilt.Add(f);
      ASSERT_FALSE(aerr) << aerr.message();
    }
    reader.join();
    EXPECT_TRUE(rebuilt.Done().Done());
    EXPECT_TRUE(rebuilt.Complete());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_EQ(got[i].chunks, want[i].chunks);
      EXPECT_EQ(got[i].checksum, want[i].checksum);
    }
  }
}

// Builds a fragment by hand: one event part with one item per tuple, index being the item's
// position counted from 1. Item count, checksum and last stay unset, so a reception fed with these
// alone does not complete.
std::shared_ptr<vesk::Envelope> Fragment(const api::UUID& env, std::vector<api::UUID> ids,
                                         std::vector<std::tuple<api::UUID, uint64_t, std::string>> parts) {
  auto f = std::make_shared<vesk::Envelope>();
  f->set_id(env.ToBytes());
  for (const auto& id : ids) f->add_eventids(id.ToBytes());
  for (const auto& [id, index, item] : parts) {
    auto* ev = f->add_events();
    ev->set_id(id.ToBytes());
    ev->set_type("t");
    ev->set_index(index);
    ev->add_items(item);
  }
  return f;
}

TEST(BuilderFromFragment, WaitsForEveryTypeBeforeDispatching) {
  api::UUID env = RandomID(), a = RandomID(), b = RandomID();
  BuilderFromFragment r(env);
  auto e = r.Envelope();
  ASSERT_FALSE(r.Add(Fragment(env, {}, {{a, 1, "a1"}})));
  ASSERT_FALSE(r.Add(Fragment(env, {a, b}, {{a, 2, "a2"}})));
  // b's type is still unknown: nothing is handed out yet.
  EXPECT_TRUE(e->Opened());
  EXPECT_EQ(*e->NextMessage(false), nullptr);
  // Out of order: b's second part waits for its first.
  ASSERT_FALSE(r.Add(Fragment(env, {}, {{b, 2, "b2"}})));
  EXPECT_EQ(*e->NextMessage(false), nullptr);
  ASSERT_FALSE(r.Add(Fragment(env, {}, {{b, 1, "b1"}})));
  // Dispatching adds both messages and closes the list before it hands over chunks, so the
  // envelope is closed while its messages are still incomplete.
  EXPECT_FALSE(e->Opened());
  auto ma = *e->NextMessage(false);
  auto mb = *e->NextMessage(false);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->ID(), a);
  EXPECT_EQ(mb->ID(), b);
  EXPECT_EQ(mb->MsgType(), "t");
  auto ra = ma->ChunkReader();
  EXPECT_EQ(*ra->ReadString(), "a1");
  EXPECT_EQ(*ra->ReadString(), "a2");
  auto rb = mb->ChunkReader();
  EXPECT_EQ(*rb->ReadString(), "b1");
  EXPECT_EQ(*rb->ReadString(), "b2");
  EXPECT_FALSE(r.Done().Done());
}

TEST(BuilderFromFragment, AnUnexpectedEventCancelsTheReception) {
  api::UUID env = RandomID(), a = RandomID(), stray = RandomID();
  BuilderFromFragment r(env);
  ASSERT_FALSE(r.Add(Fragment(env, {a}, {{a, 1, "a1"}})));
  auto m = *r.Envelope()->NextMessage(false);
  ASSERT_TRUE(m);
  auto err = r.Add(Fragment(env, {}, {{stray, 1, "x"}}));
  EXPECT_EQ(err.message(), "received event with unexpected id: " + stray.String());
  EXPECT_TRUE(r.Done().Done());
  EXPECT_FALSE(r.Complete());
  auto rd = m->ChunkReader();
  // a1 had arrived and was not read yet; the failure comes before it.
  EXPECT_EQ(rd->ReadBytes().error(), err);
}

TEST(BuilderFromFragment, RefusalsOfTheValidatorCancelNothing) {
  api::UUID env = RandomID(), a = RandomID();
  BuilderFromFragment r(env);
  // The builder fixes the envelope ID when it is made, so even the first fragment can be refused
  // for another one.
  auto err = r.Add(Fragment(RandomID(), {a}, {{a, 1, "a1"}}));
  EXPECT_TRUE(err.Is(tools::ErrWrongEnvelope));
  EXPECT_FALSE(r.Done().Done());
  EXPECT_TRUE(r.Envelope()->Opened());
}

TEST(BuilderFromFragment, ChecksumMismatchAtCompletion) {
  api::UUID env = RandomID(), a = RandomID();
  BuilderFromFragment r(env);
  auto f = Fragment(env, {a}, {{a, 1, "a1"}});
  f->mutable_events(0)->set_itemcount(1);
  f->mutable_events(0)->set_checksum(0x1234);
  f->set_last(true);
  auto err = r.Add(f);
  // The validator sees it first, with its own text.
  EXPECT_TRUE(err);
  EXPECT_FALSE(r.Complete());
}

TEST(BuilderFromFragment, CancelFailsTheMessagesNotEnded) {
  api::UUID env = RandomID(), a = RandomID();
  BuilderFromFragment r(env);
  ASSERT_FALSE(r.Add(Fragment(env, {a}, {{a, 1, "a1"}})));
  auto m = *r.Envelope()->NextMessage(false);
  auto boom = utils::Error::New("boom");
  EXPECT_EQ(r.Cancel(boom), ErrClosedEnvelope);  // its list was closed already
  EXPECT_TRUE(r.Done().Done());
  EXPECT_EQ(m->ChunkReader()->ReadBytes().error(), boom);

  BuilderFromFragment early(env);
  // Before the first dispatch the message list is still open, so the envelope itself takes the
  // error and Cancel returns none.
  EXPECT_FALSE(early.Cancel(boom));
  EXPECT_EQ(early.Envelope()->NextMessage(true).error(), boom);
}

// A message that never ends, as an emitter writing without end.
struct Endless {
  std::shared_ptr<MessageWriter> w = NewMessageWriterWithID("t", RandomID());
  std::thread t;
  utils::Error last;
  void Start() {
    // Until ToFragments bounds the intake of the message, nothing slows this loop and its chunks
    // pile up. It ends when a write fails, which takes a failed message.
    t = std::thread([this] {
      std::string chunk(1000, 'e');
      for (;;) {
        if (auto err = w->WriteChunk(chunk)) {
          last = err;
          return;
        }
      }
    });
  }
  // Destroying a joinable std::thread terminates the program. The join returns once the message
  // has failed, so a test must have that happen first.
  ~Endless() {
    if (t.joinable()) t.join();
  }
};

TEST(ToFragments, TheEndOfTheContextStopsEverything) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed envelope" : "open envelope");
    Endless endless;
    auto small = MustNewTextMessage("s", "x");
    BuilderPtr env;
    if (closed) {
      env = NewEnvelopeWithID({endless.w, small}, RandomID());
    } else {
      env = NewOpenedEnvelope().value();
      ASSERT_FALSE(env->Add(endless.w));
      ASSERT_FALSE(env->Add(small));
    }
    endless.Start();
    auto [ctx, cancel] = utils::Context::WithCancelCause(utils::Context::Background());
    auto sendFailed = utils::Error::New("could not send");
    std::atomic<int> pushes{0};
    std::atomic<bool> canceled{false};
    std::atomic<bool> pushedAfter{false};
    auto err = ToFragments(ctx, env, 5000, [&, cancel = cancel](std::shared_ptr<vesk::Envelope> f) {
      if (canceled) pushedAfter = true;
      EXPECT_FALSE(f->last());
      // The third send fails, as a sender would report it.
      if (++pushes == 3) {
        canceled = true;
        cancel(sendFailed);
      }
    });
    // The result is the context's general error; the cause, sendFailed, goes to the messages and
    // to the open envelope.
    EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
    EXPECT_FALSE(pushedAfter);
    EXPECT_EQ(pushes, 3);
    if (endless.t.joinable()) endless.t.join();
    EXPECT_EQ(endless.last, sendFailed);
    if (!closed) { EXPECT_EQ(env->NextMessage(false).error(), sendFailed); }
  }
}

TEST(ToFragments, AFailedMessageStopsTheOthersAndNothingEnds) {
  Endless endless;
  api::UUID id = RandomID();
  // The announced checksum does not fit the content, so Close fails the message before ToFragments
  // starts to read it.
  auto bad = NewMessageChunkWriterWithID("t", api::Checksum(0x1), id);
  auto env = NewEnvelopeWithID({endless.w, bad.message}, RandomID());
  endless.Start();
  ASSERT_FALSE(bad.writer->WriteString("data"));
  auto closeErr = bad.writer->Close();
  ASSERT_TRUE(closeErr.Is(ErrChecksum));
  Collected out;
  auto err = ToFragments(utils::Context::Background(), env, 5000, out.Func());
  EXPECT_TRUE(err.Is(ErrChecksum)) << err.message();
  // One failure is listed, not two: the endless message also ends with an error, but it equals the
  // cause of the stop and is left out.
  EXPECT_EQ(err.message(), "ToFragments error(s): " + closeErr.message());
  endless.t.join();
  EXPECT_EQ(endless.last, closeErr);
  for (const auto& f : out.fragments) EXPECT_FALSE(f->last());
}

TEST(ToFragments, ADuplicateMessageIsReturnedAtOnce) {
  api::UUID id = RandomID();
  // The second AddMessage refuses the ID. That error ends the listing and is returned without the
  // prefix used for failures of message tasks.
  auto env = NewEnvelopeWithID({NewBytesMessageWithID("t", "a", id).value(), NewBytesMessageWithID("t", "b", id).value()},
                               RandomID());
  Collected out;
  auto err = ToFragments(utils::Context::Background(), env, 5000, out.Func());
  EXPECT_TRUE(err.Is(api::ErrDuplicateID));
  EXPECT_EQ(err.message(), "duplicate id: " + id.String());
  for (const auto& f : out.fragments) EXPECT_FALSE(f->last());
}

}  // namespace
}  // namespace vesk::envelope
