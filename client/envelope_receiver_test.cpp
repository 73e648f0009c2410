// The receiver over fragments made by the conversion: status, event types,
// items by count and through a queue, completion, errors, and a receiver
// whose rebuilder another task feeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/fragments_builder.h"
#include "client/api/vesk.services.h"
#include "client/api/records.h"
#include "client/client.h"
#include "client/envelope/fragments.h"
#include "client/envelope/message.h"
#include "client/envelope_receiver.h"
#include "client/store.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Error;

// Splits env into wire fragments of the given size limit, in the order the conversion gives them.
// A failed conversion is reported but does not stop the test, so callers check the number of
// fragments where it matters.
std::vector<FragmentPtr> FragmentsOf(const envelope::EnvelopePtr& env, size_t maxSize) {
  std::vector<FragmentPtr> out;
  auto err = envelope::ToFragments(Context::Background(), env, maxSize,
                                   [&](std::shared_ptr<vesk::Envelope> f) { out.push_back(std::move(f)); });
  EXPECT_FALSE(err) << err.message();
  return out;
}

std::vector<std::string> Texts(const std::vector<envelope::Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(*c);
  return out;
}

// One event of type "a" with five items, then "b" with one, then another
// "a" with one.
struct Sample {
  // The first message is a stream, so that its items are separate chunks and its end is a step of
  // its own; the other two are complete text messages with one item each.
  Sample() {
    first = envelope::NewStreamMessage("a", *api::UUIDV4());
    std::vector<envelope::Chunk> chunks;
    for (int i = 1; i <= 5; ++i) chunks.push_back(envelope::MakeChunk("item" + std::to_string(i)));
    first->addChunks(&chunks);
    // The null list ends the message; the readers' end of data after "item5" depends on it.
    first->addChunks(nullptr);
    env = envelope::NewEnvelopeWithID(
        {first, envelope::MustNewTextMessage("b", "bee"), envelope::MustNewTextMessage("a", "later")}, *api::UUIDV4());
  }
  envelope::StreamMessagePtr first;
  envelope::BuilderPtr env;
};

TEST(EnvelopeReceiver, OneCompleteFragment) {
  Sample s;
  auto fragments = FragmentsOf(s.env, api::EnvelopeMaxSize);
  ASSERT_EQ(fragments.size(), 1u);
  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  // Asking for the status is enough to leave NOSTATUS, before any fragment has come.
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::RECEIVING);
  ASSERT_FALSE(r->AddFragment(fragments[0]));
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(r->EventTypes(), (std::vector<std::string>{"a", "b", "a"}));
  // A zero timeout only asks: the reception must be done already.
  EXPECT_TRUE(r->WaitCompletion(0ns));
  // The later of two messages of one type.
  EXPECT_EQ(Texts(r->NextItems("a", 10)), (std::vector<std::string>{"later"}));

  // Comes after NextItems took "later", so the third event is expected to have no items while the
  // first, never read, still has all five.
  auto env = r->Complete(1s);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(api::GetIDAsUUID(**env), s.env->ID());
  EXPECT_TRUE((*env)->last());
  ASSERT_EQ((*env)->events_size(), 3);
  ASSERT_EQ((*env)->eventids_size(), 3);
  const auto& e0 = (*env)->events(0);
  EXPECT_EQ(e0.id(), s.first->ID().ToBytes());
  EXPECT_EQ(e0.type(), "a");
  EXPECT_EQ(e0.index(), 1u);
  EXPECT_EQ(e0.itemcount(), 5u);
  EXPECT_EQ(e0.checksum(), s.first->Checksum().AsUint32());
  ASSERT_EQ(e0.items_size(), 5);
  EXPECT_EQ(e0.items(4), "item5");
  EXPECT_EQ((*env)->events(1).items(0), "bee");
  // Items already taken are not in the result.
  EXPECT_EQ((*env)->events(2).items_size(), 0);
}

TEST(EnvelopeReceiver, ItemsArriveBeforeTheEnd) {
  Sample s;
  // Small fragments: the first event's end comes in a later fragment.
  auto fragments = FragmentsOf(s.env, 100);
  ASSERT_GT(fragments.size(), 2u);
  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  const api::UUID id = s.first->ID();
  std::vector<std::string> got;
  // Leaves out the last fragment, so the envelope must stay in RECEIVING through the whole loop.
  for (size_t i = 0; i + 1 < fragments.size(); ++i) {
    ASSERT_FALSE(r->AddFragment(fragments[i]));
    EXPECT_EQ(r->Status(), vesk::EnvelopeAck::RECEIVING);
    for (const auto& t : Texts(r->NextEventItems(id, 10))) got.push_back(t);
    // Zero for the first event because its reader has not met the end, and for the others because
    // nothing reads them here.
    for (const auto& e : r->PartialEvents()) EXPECT_EQ(e.itemcount(), 0u);
  }
  ASSERT_FALSE(r->AddFragment(fragments.back()));
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ACCEPTED);
  // Collects what the last fragment brought and also meets the end of the event, which sets the
  // count checked below.
  for (const auto& t : Texts(r->NextEventItems(id, 10))) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"item1", "item2", "item3", "item4", "item5"}));
  EXPECT_EQ(r->Events()[0].itemcount(), 5u);
}

// Follows the item count through reads of limited size: it stays 0 until a read has room left
// after the last item and so meets the end.
TEST(EnvelopeReceiver, TwoTwoOneThenNothing) {
  Sample s;
  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  ASSERT_FALSE(r->AddFragment(FragmentsOf(s.env, api::EnvelopeMaxSize)[0]));
  const api::UUID id = s.first->ID();
  // A max of 0 never enters the read loop.
  EXPECT_EQ(r->NextEventItems(id, 0).size(), 0u);
  EXPECT_EQ(Texts(r->NextEventItems(id, 2)), (std::vector<std::string>{"item1", "item2"}));
  // Two items were read, but the count is still 0: it is the final count, not a running one.
  EXPECT_EQ(r->Events()[0].itemcount(), 0u);
  EXPECT_EQ(Texts(r->NextEventItems(id, 2)), (std::vector<std::string>{"item3", "item4"}));
  // One item fills half of the room for two, so the loop reads again, meets the end and fixes the
  // count at 5.
  EXPECT_EQ(Texts(r->NextEventItems(id, 2)), (std::vector<std::string>{"item5"}));
  EXPECT_EQ(r->Events()[0].itemcount(), 5u);
  // Reading past the end gives nothing and is not an error.
  EXPECT_EQ(r->NextEventItems(id, 2).size(), 0u);
}

TEST(EnvelopeReceiver, ItemQueueOfATypeAndUnknownTypesAndIDs) {
  Sample s;
  auto out = std::make_shared<logger::BufferWriter>();
  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  // The receiver logs nowhere by default, so a buffer is attached to read its error lines back.
  r->SetLogger(logger::Logger(logger::BaseLogger(out)));
  ASSERT_FALSE(r->AddFragment(FragmentsOf(s.env, api::EnvelopeMaxSize)[0]));

  auto q = r->GetItemChan("a");
  auto item = q->Next();
  ASSERT_TRUE(item);
  EXPECT_EQ(**item, "later");
  // After the only item the task meets the event's end and closes the queue, so this returns
  // instead of waiting.
  EXPECT_FALSE(q->Next());

  auto none = r->GetItemChan("nope");
  // The queue for an unknown type comes back closed; had it stayed open, this call would wait
  // forever.
  EXPECT_FALSE(none->Next());
  EXPECT_TRUE(r->NextItems("nope", 5).empty());
  const api::UUID unknown = *api::UUIDV4();
  EXPECT_TRUE(r->NextEventItems(unknown, 5).empty());
  const std::string lines = out->Contents();
  EXPECT_NE(lines.find("No such event type in the envelope: nope"), std::string::npos) << lines;
  EXPECT_NE(lines.find("No reader for event: " + unknown.String()), std::string::npos) << lines;
  // Failed lookups are only logged and do not touch the reception's status.
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ACCEPTED);

  // A consumer that stops reading ends the queue's task.
  auto big = envelope::NewStreamMessage("s", *api::UUIDV4());
  // Fifty items, so the task still has many to hand over when the consumer stops after the first.
  std::vector<envelope::Chunk> chunks(50, envelope::MakeChunk("x"));
  big->addChunks(&chunks);
  big->addChunks(nullptr);
  auto env = envelope::NewEnvelopeWithID({big}, *api::UUIDV4());
  auto r2 = NewEnvelopeReceiverSimple(env->ID());
  ASSERT_FALSE(r2->AddFragment(FragmentsOf(env, api::EnvelopeMaxSize)[0]));
  auto q2 = r2->GetItemChan("s");
  ASSERT_TRUE(q2->Next());
  q2->Close();
  // None even if the task had already put the next item: a closed queue gives nothing more.
  EXPECT_FALSE(q2->Next());
}

// Walks through the ways a reception can end short, and checks which error each later call
// reports.
TEST(EnvelopeReceiver, TimeoutsErrorsAndFinalize) {
  Sample s;
  auto fragments = FragmentsOf(s.env, 100);
  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  ASSERT_FALSE(r->AddFragment(fragments[0]));
  // The timeout leaves no trace in the receiver, so the Finalize below still finds it unfinished
  // and not failed.
  EXPECT_EQ(r->Complete(1ms).error().message(), "Timeout");
  EXPECT_EQ(r->Finalize().message(), "Incomplete envelope");
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ERROR);
  // The second Finalize reports the wrong status without recording it, which is why Complete still
  // gives "Incomplete envelope" afterwards.
  EXPECT_EQ(r->Finalize().message(), "Receiver is done receiving");
  // Finalize cancelled the reception, so this returns the recorded error without using up its
  // second.
  EXPECT_EQ(r->Complete(1s).error().message(), "Incomplete envelope");

  auto e = NewEnvelopeReceiverSimple(s.env->ID());
  // SetError ends the reception too, so Complete below has nothing to wait for.
  e->SetError(Error::New("broken"));
  EXPECT_EQ(e->Complete(1s).error().message(), "broken");
  EXPECT_EQ(e->LastError().message(), "broken");

  auto ok = NewEnvelopeReceiverSimple(s.env->ID());
  for (const auto& f : fragments) ASSERT_FALSE(ok->AddFragment(f));
  EXPECT_FALSE(ok->Finalize());
  // A stream that ended before anything came is incomplete too.
  EXPECT_EQ(NewEnvelopeReceiverSimple(s.env->ID())->Finalize().message(), "Incomplete envelope");

  // Cancel ends the wait; what was not received fails with it.
  auto c = NewEnvelopeReceiverSimple(s.env->ID());
  ASSERT_FALSE(c->AddFragment(fragments[0]));
  // Cancel records no error itself. The wait ends because the reception does, and Complete then
  // gets the message from the rebuilder.
  c->Cancel();
  EXPECT_TRUE(c->WaitCompletion(10s));
  EXPECT_EQ(c->Complete(1s).error().message(), "EnvelopeReceiver Cancel");
}

TEST(EnvelopeReceiver, EnvelopeWithoutEventsHasNoTypesAfterTheTimeout) {
  auto r = NewEnvelopeReceiverSimple(*api::UUIDV4());
  // No fragment ever comes, so the wait looks again every 5ms or so and gives up after 20ms with
  // the types still unset.
  EXPECT_FALSE(r->WaitEventTypes(20ms));
  // A zero timeout skips the wait and returns what is known.
  EXPECT_FALSE(r->WaitEventTypes(0ns));
}

// A rebuilder fed by another task, as a retrieval feeds the receivers of
// inputs: the receiver sees its messages and its end.
TEST(EnvelopeReceiver, OverARebuilderThatAnotherTaskFeeds) {
  Sample s;
  auto fragments = FragmentsOf(s.env, 100);
  auto reception = std::make_shared<Reception>(s.env->ID());
  // The reception is still empty here; finding nothing is not a failure, so the receiver is made
  // and follows it from then on.
  auto r = NewEnvelopeReceiverFromBuilder("in", reception);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Input(), "in");
  std::thread feeder([&] {
    // Adds to the reception directly, past the receiver, so nothing notifies the receiver's
    // condition; the wait below succeeds through its repeated refresh.
    for (const auto& f : fragments) EXPECT_FALSE(reception->Add(f));
  });
  EXPECT_EQ((*r)->WaitEventTypes(10s), (std::vector<std::string>{"a", "b", "a"}));
  auto env = (*r)->Complete(10s);
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable would end the whole program.
  feeder.join();
  ASSERT_TRUE(env.ok()) << env.error().message();
  ASSERT_EQ((*env)->events_size(), 3);
  EXPECT_EQ((*env)->events(0).itemcount(), 5u);
  EXPECT_EQ((*r)->Status(), vesk::EnvelopeAck::ACCEPTED);
}

// Gives a client with a store on disk but no connection, to test what works offline and how the
// rest fails.
class ClientWithoutConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random part in the name keeps parallel runs from sharing a directory.
    dir = std::filesystem::temp_directory_path() / ("vesk-receiver-" + api::UUIDV4()->String());
    std::filesystem::create_directories(dir);
    COptions o;
    o.Name = "offline";
    auto store = FilePersistentStore::New((dir / "pstore.db").string());
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use client
    // without checking it.
    ASSERT_TRUE(store.ok()) << store.error().message();
    o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
    auto c = NewClient(nullptr, std::move(o), logger::Logger());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<Client> client;
};

TEST_F(ClientWithoutConnection, HeadsThatCannotBeReceived) {
  Sample s;
  auto fragments = FragmentsOf(s.env, 100);
  // Changes a copy, since the fragments are shared as const and the second case needs the
  // original.
  auto badID = std::make_shared<vesk::Envelope>(*fragments[0]);
  // Five bytes, where a UUID has sixteen.
  badID->set_id("12345");
  struct Case {
    FragmentPtr head;
    std::string text;
  } cases[] = {
      {badID, "Invalid UUID"},
      {fragments[0], "No position passed, cannot retrieve the envelope remainings"},
  };
  // The first head fails when its ID is parsed, the second when it turns out incomplete with no
  // position to go on from. Both must give a receiver in ERROR, not a null pointer, and one that
  // nobody has to wait for.
  for (const auto& c : cases) {
    auto r = client->RetrieveEnvelopeFrom(Context::Background(), "actor", api::UUIDV4()->String(), c.head, nullptr);
    EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ERROR) << c.text;
    EXPECT_EQ(r->LastError().message(), c.text);
    EXPECT_TRUE(r->WaitCompletion(0ns));
  }

  // A complete head needs no retrieval: done at once.
  Sample t;
  auto whole = FragmentsOf(t.env, api::EnvelopeMaxSize);
  // Passes without a connection because completeness is checked before the storage client is
  // looked for.
  auto rec = client->ReceiveEnvelope(Context::Background(), "actor", "x", whole[0], nullptr, t.env->ID());
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_TRUE((*rec)->Done().Done());
  EXPECT_TRUE((*rec)->Complete());
  auto r = client->RetrieveEnvelopeFrom(Context::Background(), "actor", "x", whole[0], nullptr);
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ACCEPTED);
  auto env = r->Complete(1s);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ((*env)->events_size(), 3);

  // Without a connection, a retrieval fails at once.
  auto offline = client->RetrieveEnvelope(Context::Background(), "account", "x", t.env->ID());
  // The error is set before the receiver is returned, so the 10s are not used up.
  EXPECT_EQ(offline->Complete(10s).error().message(), "not connected");
}

// Streams one fragment, then keeps the stream open until the caller gives
// up (or a while has passed).
class OneFragmentStorage : public api::EnvelopeStorageServer {
 public:
  explicit OneFragmentStorage(FragmentPtr f) : f_(std::move(f)) {}
  Error Retrieve(const Context& ctx, const std::string&, const std::string&, const vesk::EnvelopePosition&,
                 const std::function<void(const vesk::EnvelopeFragmentAndPosition&)>& send) override {
    vesk::EnvelopeFragmentAndPosition fp;
    *fp.mutable_fragment() = *f_;
    send(fp);
    // Holds the stream open so that the call ends through the client's cancellation; returning
    // right after the send could end it without an error, which is a different path in
    // RetrieveInto. The limit keeps the server from hanging if no cancellation arrives.
    ctx.WaitFor(2s);
    return Error();
  }

 private:
  FragmentPtr f_;
};

// The stream ends because the receiver refused a fragment: the receiver
// keeps why it refused it, not the cancellation of the call.
TEST(RetrieveInto, KeepsTheFailureThatEndedTheStream) {
  Sample s;
  auto bad = std::make_shared<vesk::Envelope>(*FragmentsOf(s.env, api::EnvelopeMaxSize)[0]);
  // Off by one, so the fragment is still well formed but its items no longer match its checksum.
  bad->mutable_events(0)->set_checksum(bad->events(0).checksum() + 1);
  auto nc = busrpc::testing::Connect();
  api::EnvelopeStorageHandler handler(Context::Background(), nc, std::make_shared<OneFragmentStorage>(bad));
  auto sub = nc->Subscribe(handler.Subject(), [&handler](busrpc::Msg m) { handler.Handler(m); });
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // Makes sure the subscription has reached the server before the first request is sent.
  ASSERT_FALSE(nc->Flush());
  api::EnvelopeStorageClient stub;
  stub.nc = nc;

  auto r = NewEnvelopeReceiverSimple(s.env->ID());
  // Runs on this thread, so the receiver's state is final once it returns and can be checked
  // without waiting.
  RetrieveInto(Context::Background(), stub, "account", api::UUIDV4()->String(), s.env->ID(), r, logger::Logger());
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ERROR);
  // The validator's refusal of the fragment, not "Call canceled".
  EXPECT_EQ(r->LastError().message().rfind("Checksum error", 0), 0u) << r->LastError().message();
  // Complete must give the same refusal, which shows that the cancelled call did not replace it.
  EXPECT_EQ(r->Complete(1s).error().message(), r->LastError().message());
}

}  // namespace
}  // namespace vesk::client
