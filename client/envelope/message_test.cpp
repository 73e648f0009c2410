/*
 * Checks how content is cut into chunks, how checksums come out, and how readers, clones and
 * bounded writers behave together. The expected checksums are computed over the joined content,
 * which also shows that the cutting does not change them. Most tests write and close first and
 * read afterwards, so they need no second thread. The bound tests run the writer on its own
 * thread, wait until it is held at the bound, then release it by reading, lifting the bound or
 * failing the message.
 */
#include "client/envelope/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::envelope {
namespace {

api::UUID RandomID() { return api::UUIDV4().value(); }

// Reading drains a StreamMessage, so a second call on it would find no chunks. The message must
// get its end marker, or this waits.
std::vector<size_t> ChunkSizes(Message& m) {
  std::vector<size_t> sizes;
  auto err = ForEachChunk(m, [&](const Chunk& c) {
    sizes.push_back(c->size());
    return utils::Error();
  });
  EXPECT_FALSE(err) << err.message();
  return sizes;
}

// The letters repeat every 26 bytes and 51200 leaves 6 over, so one chunk starts with 'a' and the
// next with 'g'. Swapped neighbours therefore show up in a comparison.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// 256000 is the last size kept whole, and one byte more gives five full chunks and a chunk of 1.
// At 512000, an exact multiple, no empty chunk follows the tenth.
TEST(BytesMessage, SplitsOnlyAboveTheThreshold) {
  struct Case {
    size_t size;
    bool simple;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, true, {0}},
      {256000, true, {256000}},
      {256001, false, {51200, 51200, 51200, 51200, 51200, 1}},
      {512000, false, std::vector<size_t>(10, 51200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    api::UUID id = RandomID();
    std::string content = Content(c.size);
    auto m = NewBytesMessageWithID("some.type", content, id);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(dynamic_cast<SimpleMessage*>(m->get()) != nullptr, c.simple);
    EXPECT_EQ((*m)->Checksum(), api::EventChecksum(id, "some.type").Update(content));
    EXPECT_EQ(ChunkSizes(**m), c.chunks);
    EXPECT_EQ((*m)->ID(), id);
    EXPECT_EQ((*m)->MsgType(), "some.type");
  }
}

// The second round passes because the position is kept in the reader and not in the message.
TEST(SimpleMessage, EveryReaderGetsTheWholeContentOnce) {
  auto m = MustNewTextMessage("t", "hello");
  for (int i = 0; i < 2; ++i) {
    auto r = m->ChunkReader();
    EXPECT_TRUE(r->DataAvailable());
    auto s = r->ReadString();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, "hello");
    EXPECT_FALSE(r->DataAvailable());
    EXPECT_TRUE(r->ReadBytes().error().Is(ErrEOF));
  }
  auto c = m->Clone();
  EXPECT_EQ(c->ID(), m->ID());
  EXPECT_EQ(c->Checksum(), m->Checksum());
}

// Three writes of 100000: two are buffered, the third tops the 200000 up by 4800 to four chunks,
// cuts a fifth from its own bytes and leaves 44000 for Close. The writes of 10 and 20 stay below
// the threshold and come out as one chunk.
TEST(MessageWriter, BuffersBelowTheThresholdThenCuts) {
  struct Case {
    std::vector<size_t> writes;
    std::vector<size_t> chunks;
  } cases[] = {
      {{255999}, {255999}},
      {{256000}, {51200, 51200, 51200, 51200, 51200}},
      {{100000, 100000, 100000}, {51200, 51200, 51200, 51200, 51200, 44000}},
      {{10, 20}, {30}},
  };
  for (const auto& c : cases) {
    auto w = NewMessageWriterWithID("t", RandomID());
    std::string all;
    for (size_t n : c.writes) {
      std::string part = Content(n);
      all += part;
      auto r = w->Write(part);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, n);
    }
    ASSERT_FALSE(w->Close());
    EXPECT_EQ(ChunkSizes(*w), c.chunks);
    EXPECT_EQ(w->Checksum(), api::EventChecksum(w->ID(), "t").Update(all));
  }
}

// The two short writes merge into "abcd", while the explicit chunks keep their borders, even the
// one of a single byte.
TEST(MessageWriter, WriteChunkHandsOverTheBufferFirst) {
  auto w = NewMessageWriterWithID("t", RandomID());
  ASSERT_TRUE(w->Write("ab").ok());
  ASSERT_TRUE(w->Write("cd").ok());
  ASSERT_FALSE(w->WriteStringChunk("XYZ"));
  ASSERT_FALSE(w->WriteChunk("k"));
  ASSERT_FALSE(w->Close());
  std::vector<std::string> got;
  ASSERT_FALSE(ForEachChunkString(*w, [&](std::string s) {
    got.push_back(std::move(s));
    return utils::Error();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"abcd", "XYZ", "k"}));
}

TEST(MessageWriter, AFailedMessageRefusesWrites) {
  auto w = NewMessageWriterWithID("t", RandomID());
  auto boom = utils::Error::New("boom");
  ASSERT_FALSE(w->CloseWithError(boom));
  EXPECT_EQ(w->CloseWithError(utils::Error::New("other")), boom);
  EXPECT_EQ(w->WriteChunk("x"), boom);
  // Long enough to pass the threshold: a short write would just be buffered and succeed, without
  // meeting the message's error.
  EXPECT_EQ(w->Write(Content(300000)).error(), boom);
  EXPECT_EQ(w->ChunkReader()->ReadBytes().error(), boom);
}

// Each number must be taken by exactly one reader. The threads fill separate vectors, which are
// counted after both joins, so the test needs no lock of its own.
TEST(StreamMessage, TwoReadersShareTheChunks) {
  auto mc = NewMessageChunkWriterWithID("t", api::Checksum(), RandomID());
  constexpr int kChunks = 2000;
  std::vector<int> seen(kChunks, 0);
  auto read = [&](std::vector<int>& mine) {
    auto r = mc.message->ChunkReader();
    for (;;) {
      auto c = r->ReadString();
      if (!c.ok()) {
        EXPECT_TRUE(c.error().Is(ErrEOF)) << c.error().message();
        return;
      }
      mine.push_back(std::stoi(*c));
    }
  };
  std::vector<int> a, b;
  std::thread ta(read, std::ref(a)), tb(read, std::ref(b));
  for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(mc.writer->WriteString(std::to_string(i)));
  ASSERT_FALSE(mc.writer->Close());
  ta.join();
  tb.join();
  for (int v : a) ++seen[v];
  for (int v : b) ++seen[v];
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(seen[i], 1) << i;
  // Each reader takes chunks in order.
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
}

TEST(StreamMessage, ChecksumMismatchHidesQueuedChunks) {
  api::UUID id = RandomID();
  auto mc = NewMessageChunkWriterWithID("t", api::Checksum(0x1234), id);
  // Cloned before the failure, so the error has to reach it through the original's clone list.
  auto clone = mc.message->Clone();
  ASSERT_FALSE(mc.writer->WriteString("one"));
  auto err = mc.writer->Close();
  ASSERT_TRUE(err.Is(ErrChecksum));
  uint32_t running = api::EventChecksum(id, "t").Update("one").AsUint32();
  EXPECT_EQ(err.message(), fmt::format("Checksum error: expected 0x1234, got 0x{:x}", running));
  // "one" is still queued here, yet the reader gets the error instead of it.
  EXPECT_EQ(mc.message->ChunkReader()->ReadBytes().error(), err);
  EXPECT_EQ(clone->ChunkReader()->ReadBytes().error(), err);
  EXPECT_EQ(mc.writer->WriteString("more"), err);
}

TEST(StreamMessage, TheEndMarkerSetsAMissingChecksum) {
  api::UUID id = RandomID();
  auto m = NewStreamMessage("t", id);
  EXPECT_EQ(m->Checksum().AsUint32(), 0u);
  std::vector<Chunk> chunks{MakeChunk("a"), MakeChunk("bc")};
  ASSERT_FALSE(m->addChunks(&chunks));
  std::vector<Chunk> none;
  ASSERT_FALSE(m->addChunks(&none));  // an empty list is no end marker
  EXPECT_FALSE(m->Ended());
  ASSERT_FALSE(m->addChunks(nullptr));
  EXPECT_TRUE(m->Ended());
  EXPECT_EQ(m->Checksum(), api::EventChecksum(id, "t").Update("abc"));
}

TEST(StreamMessage, CloneFollowsFromTheUnreadChunks) {
  auto m = NewStreamMessage("t", RandomID());
  std::vector<Chunk> first{MakeChunk("a"), MakeChunk("b")};
  ASSERT_FALSE(m->addChunks(&first));
  auto r = m->ChunkReader();
  ASSERT_EQ(*r->ReadString(), "a");
  // "a" has been read by now, so the clone starts with "b" and its checksum covers "bc", not
  // "abc".
  auto c = m->Clone();
  std::vector<Chunk> second{MakeChunk("c")};
  ASSERT_FALSE(m->addChunks(&second));
  ASSERT_FALSE(m->addChunks(nullptr));
  auto got = ReadAllChunks(*c->ChunkReader());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(*(*got)[0], "b");
  EXPECT_EQ(*(*got)[1], "c");
  EXPECT_EQ(c->Checksum(), api::EventChecksum(m->ID(), "t").Update("bc"));
  // A clone of an ended message has ended too.
  auto late = m->Clone();
  // "b" and "c" are still queued in the original, so this clone receives them and then the end
  // marker. Without the marker the read would wait forever.
  EXPECT_TRUE(ReadAllChunks(*late->ChunkReader()).ok());
}

// Waits until pred holds, looking again as soon as the thread gets the core.
void Until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::yield();
}

// A writer of 5 MB against a bound of 200000 bytes that a sender set: it
// stops at the bound until the reader takes chunks, whatever way it
// writes, and the reader gets every byte.
TEST(StreamMessage, AWriterWaitsAtTheBoundWhileASenderReads) {
  // Three chunks of 51200 make 153600 and fit; a fourth would make 204800 and has to wait.
  constexpr size_t kBound = 200000;
  constexpr size_t kTotal = 5 * 1024 * 1024;
  const std::string content = Content(kTotal);
  struct Case {
    std::string name;
    std::function<void(MessagePtr&, std::function<void()>&)> make;  // the message and its writing
  };
  const std::vector<Case> cases = {
      {"chunk writer, 51200 bytes a write",
       [&](MessagePtr& m, std::function<void()>& write) {
         auto mc = NewMessageChunkWriterWithID("t", api::Checksum(), RandomID());
         m = mc.message;
         write = [&content, w = mc.writer] {
           for (size_t off = 0; off < content.size(); off += DefaultChunkSize) {
             ASSERT_FALSE(w->Write(std::string_view(content).substr(off, DefaultChunkSize)));
           }
           ASSERT_FALSE(w->Close());
         };
       }},
      {"message writer, one write of it all",
       [&](MessagePtr& m, std::function<void()>& write) {
         auto w = NewMessageWriterWithID("t", RandomID());
         m = w;
         write = [&content, w] {
           ASSERT_TRUE(w->Write(content).ok());
           ASSERT_FALSE(w->Close());
         };
       }},
      {"message writer, writes of 7000 bytes",
       [&](MessagePtr& m, std::function<void()>& write) {
         auto w = NewMessageWriterWithID("t", RandomID());
         m = w;
         // The first 36 writes make 252000 bytes and stay buffered. The 37th tops them up by 4000
         // to five whole chunks, of which the fourth is the first to wait.
         write = [&content, w] {
           for (size_t off = 0; off < content.size(); off += 7000) {
             ASSERT_TRUE(w->Write(std::string_view(content).substr(off, 7000)).ok());
           }
           ASSERT_FALSE(w->Close());
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m;
    std::function<void()> write;
    c.make(m, write);
    // Set before the writer starts, or chunks could enter unbounded and push the peak past kBound.
    m->BoundIntake(kBound);
    std::atomic<bool> written{false};
    std::thread writer([&] {
      write();
      written = true;
    });
    // Nothing is read before the writer reached the bound: it waits there.
    Until([&] { return written.load() || UnreadPeak(*m) + DefaultChunkSize > kBound; });
    EXPECT_FALSE(written.load());
    std::string got;
    ASSERT_FALSE(ForEachChunk(*m, [&](const Chunk& ch) {
      got += *ch;
      return utils::Error();
    }));
    // The reader can see the end marker before the thread has set written, so the flag is checked
    // after the join.
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_LE(UnreadPeak(*m), kBound);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(m->Checksum(), api::EventChecksum(m->ID(), "t").Update(content));
  }
}

// What lets a waiting writer go without a read: the bound lifted, or the
// message failed (its error is the write's).
TEST(StreamMessage, AWaitingWriterGoesOnOnceTheBoundIsLiftedOrTheMessageFails) {
  constexpr size_t kBound = 200000;
  const std::string chunk(DefaultChunkSize, 'x');
  const auto boom = utils::Error::New("boom");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "lifted");
    auto mc = NewMessageChunkWriterWithID("t", api::Checksum(), RandomID());
    mc.message->BoundIntake(kBound);
    utils::Error last;
    std::atomic<bool> written{false};
    std::thread writer([&] {
      // Stops at the first error, so last keeps the result of the write that was waiting. The main
      // thread reads it after the join.
      for (int i = 0; i < 40 && !last; ++i) last = mc.writer->Write(chunk);
      written = true;
    });
    Until([&] { return written.load() || mc.message->UnreadPeak() + DefaultChunkSize > kBound; });
    EXPECT_FALSE(written.load());
    if (fail) {
      mc.message->CloseWithError(boom);
    } else {
      mc.message->BoundIntake(0);
    }
    writer.join();
    if (fail) {
      EXPECT_EQ(last, boom);
    } else {
      EXPECT_FALSE(last);
      // Nothing was read, so once the bound is gone all 40 chunks, 2048000 bytes, are held at
      // once.
      EXPECT_EQ(mc.message->UnreadPeak(), 40 * DefaultChunkSize);
    }
  }
}

// Intakes that are not a writer's never wait, bound or not: the
// rebuilder's (addChunks) and a clone's, fed by its original.
TEST(StreamMessage, TheRebuilderAndClonesNeverWait) {
  constexpr size_t kBound = 100000;
  std::vector<Chunk> chunks(40, MakeChunk(std::string(DefaultChunkSize, 'r')));
  auto rebuilt = NewStreamMessage("t", RandomID());
  rebuilt->BoundIntake(kBound);
  // Nothing reads this message and a second chunk would already exceed the bound, so an intake
  // that waited would hang here.
  ASSERT_FALSE(rebuilt->addChunks(&chunks));
  ASSERT_FALSE(rebuilt->addChunks(nullptr));
  EXPECT_EQ(rebuilt->UnreadPeak(), 40 * DefaultChunkSize);

  auto mc = NewMessageChunkWriterWithID("t", api::Checksum(), RandomID());
  auto clone = mc.message->CloneStream();
  // The bound is on the clone alone. The writer feeds the unbounded original, which must pass
  // chunks on without waiting for the clone's room.
  clone->BoundIntake(kBound);
  for (const auto& c : chunks) ASSERT_FALSE(mc.writer->Write(*c));
  ASSERT_FALSE(mc.writer->Close());
  EXPECT_EQ(clone->UnreadPeak(), 40 * DefaultChunkSize);
  EXPECT_TRUE(clone->Ended());
}

// With a 4-byte buffer the reads give "hell", "o ", nothing, "wor" and "ld". The empty chunk
// returns 0, so the loop has to end on the error and not on the count.
TEST(ChunkReaderReader, ReadsAcrossChunks) {
  auto mc = NewMessageChunkWriterWithID("t", api::Checksum(), RandomID());
  for (const char* s : {"hello ", "", "wor", "ld"}) ASSERT_FALSE(mc.writer->WriteString(s));
  ASSERT_FALSE(mc.writer->Close());
  auto r = mc.message->Reader();
  std::string out;
  char buf[4];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrEOF));
      break;
    }
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hello world");
}

// A failure gives the error alone, without the queued "x". A message that ended without chunks is
// no failure and gives an empty list.
TEST(ReadAllChunks, DropsWhatWasReadBeforeAFailure) {
  auto m = NewStreamMessage("t", RandomID());
  std::vector<Chunk> c{MakeChunk("x")};
  ASSERT_FALSE(m->addChunks(&c));
  auto boom = utils::Error::New("boom");
  m->CloseWithError(boom);
  auto got = ReadAllChunks(*m->ChunkReader());
  EXPECT_EQ(got.error(), boom);
  auto empty = NewStreamMessage("t", RandomID());
  ASSERT_FALSE(empty->addChunks(nullptr));
  auto none = ReadAllChunks(*empty->ChunkReader());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vesk::envelope
