/*
 * Pins the stored JSON forms: key order, keys left out, enum and time texts, and the errors for
 * bad input. Entries and states are written, checked as text, read back and compared with what
 * went in. The expected strings stand for content kept in database columns, so a change that
 * breaks one also changes how rows are written or read. The failure cases start from a filled
 * object to show that it survives.
 */
#include "storage/stored_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/api/vesk.pb.h"

namespace vesk::storage {
namespace {

using Json = nlohmann::ordered_json;

const api::UUID kProc = api::MustUUIDFromString("33333333-3333-4333-8333-333333333333");
const api::UUID kEnv = api::MustUUIDFromString("44444444-4444-4444-8444-444444444444");
const api::UUID kActor = api::MustUUIDFromString("0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d");
// 1700000000 seconds is 2023-11-14T22:13:20Z. The 123456000 nanoseconds print as .123456, with the
// trailing zeros dropped.
const utils::Time kWhen = utils::Time::FromUnix(1700000000, 123456000);

// ordered_json keeps the order of the text, so comparing this list checks the order of the keys as
// well as their presence. Plain nlohmann::json would sort them by name.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Holds just the fields that every entry writes; each case below adds the parts that make up its
// kind.
ProcessLogEntry Base() {
  ProcessLogEntry e;
  e.ID = "42";  // a read-back entry carries its serial number
  e.ProcessID = kProc;
  e.Timestamp = kWhen;
  return e;
}

// Writes one entry of each kind, then reads it back and writes it again.
TEST(StoredJSON, LogEntryKindsRoundTrip) {
  ProcessLogEntry emission = Base();
  emission.Emission = Emission{kProc, kEnv, kActor, NodeInputRef{"worker", "in"}};
  emission.EmissionPosition = EnvelopeReadPos::StartPos();

  ProcessLogEntry reception = Base();
  reception.Reception = Reception{kProc, kEnv, kActor, NodeOutputRef{"emitter", "default"}};
  // A status other than pending, so the ReceptionStatus key must appear in this row.
  reception.ReceptionStatus = ReceptionError;

  ProcessLogEntry pending = Base();
  // The status stays at its default, pending, so the key must be missing. The empty output name is
  // still written.
  pending.Reception = Reception{kProc, kEnv, kActor, NodeOutputRef{"emitter", ""}};

  ProcessLogEntry end = Base();
  end.ProcessNodeEnd = ProcessNodeEnd{ProcessNode{kActor, "worker"}, vesk::ActorProcessingState_Status_SUCCESS};

  ProcessLogEntry ack = Base();
  ack.ResultAck = true;

  struct Row {
    const char* name;
    ProcessLogEntry entry;
    std::vector<std::string> keys;
  };
  const Row rows[] = {
      {"emission", emission, {"ID", "ProcessID", "Timestamp", "Emission", "EmissionPosition"}},
      {"reception error", reception, {"ID", "ProcessID", "Timestamp", "Reception", "ReceptionStatus"}},
      {"reception pending", pending, {"ID", "ProcessID", "Timestamp", "Reception"}},
      {"node end", end, {"ID", "ProcessID", "Timestamp", "ProcessNodeEnd"}},
      {"result ack", ack, {"ID", "ProcessID", "Timestamp", "ResultAck"}},
  };
  for (const auto& r : rows) {
    std::string text = ToStoredJSON(r.entry);
    Json j = Json::parse(text);
    EXPECT_EQ(Keys(j), r.keys) << r.name << ": " << text;
    EXPECT_EQ(j["Timestamp"], "2023-11-14T22:13:20.123456Z") << r.name;
    ProcessLogEntry back;
    // An error object is true on failure, so ASSERT_FALSE means the read succeeded.
    ASSERT_FALSE(FromStoredJSON(text, back)) << r.name;
    // Equal text alone would miss a field that the writer drops both times, so the fields are also
    // compared directly below.
    EXPECT_EQ(ToStoredJSON(back), text) << r.name;
    EXPECT_EQ(back.ReceptionStatus, r.entry.ReceptionStatus) << r.name;
    EXPECT_EQ(back.Emission, r.entry.Emission) << r.name;
    EXPECT_EQ(back.Reception, r.entry.Reception) << r.name;
    EXPECT_EQ(back.ProcessNodeEnd, r.entry.ProcessNodeEnd) << r.name;
  }
}

// Checks exact value texts where the round trip would pass with any form that writer and reader
// agree on.
TEST(StoredJSON, LogEntryValueForms) {
  ProcessLogEntry e;  // as the storage writes it: no serial number yet
  e.ProcessID = kProc;
  // Whole seconds print without a fraction: "22:13:20Z", not "22:13:20.000Z".
  e.Timestamp = utils::Time::FromUnix(1700000000);
  e.Reception = Reception{kProc, kEnv, kActor, NodeOutputRef{"emitter", "default"}};
  e.ReceptionStatus = ReceptionError;
  // The inner {2, 3} is Index 2 and ItemCount 3 for the event kEnv. The position sits beside a
  // reception here, since the two parts are written independently.
  e.EmissionPosition = EnvelopeReadPos{{{kEnv, {2, 3}}}, false, false};
  Json j = Json::parse(ToStoredJSON(e));
  EXPECT_EQ(j["ID"], "");
  EXPECT_EQ(j["Timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["ReceptionStatus"], "error");
  // Comparing the dump also proves that no "Attempt" key is written for a first call.
  EXPECT_EQ(j["Reception"].dump(),
            R"({"ProcessID":"33333333-3333-4333-8333-333333333333","EnvelopeID":"44444444-4444-4444-8444-444444444444",)"
            R"("SourceActor":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d","SourceOutputRef":{"NodeID":"emitter","Output":"default"}})");
  EXPECT_EQ(j["EmissionPosition"].dump(),
            R"({"Events":{"44444444-4444-4444-8444-444444444444":{"Index":2,"ItemCount":3}},"Start":false,"Complete":false})");

  ProcessLogEntry end;
  // The node is a single string, the actor's UUID, a slash and the node ID, and the status is the
  // upper-case wire name.
  end.ProcessNodeEnd = ProcessNodeEnd{ProcessNode{kActor, "w"}, vesk::ActorProcessingState_Status_ERROR};
  Json je = Json::parse(ToStoredJSON(end));
  EXPECT_EQ(je["ProcessNodeEnd"].dump(), R"({"Node":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w","Status":"ERROR"})");
  EXPECT_EQ(Json::parse(ToStoredJSON(EnvelopeReadPos::StartPos())).dump(),
            R"({"Events":null,"Start":true,"Complete":false})");
}

// Compares one state with most fields set against one left at its defaults.
TEST(StoredJSON, NodeStatesRoundTrip) {
  ProcessNodeStateMap m;
  ProcessNodeState s;
  s.Status = ProcessNodeError;
  s.Error = "boom";
  s.Input = ProcessNodeIOAllStarted;
  s.InputStatuses = {{"a", ProcessNodeIOStarted}, {"b", ProcessNodeIOPending}};
  // OutputStatuses is left empty on purpose, so the null form is checked below.
  s.Output = ProcessNodeIOClosed;
  m[ProcessNode{kActor, "w"}] = s;
  m[ProcessNode{api::UUID(), "closing"}] = ProcessNodeState{};

  std::string text = ToStoredJSON(m);
  Json j = Json::parse(text);
  const Json& w = j["0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w"];
  EXPECT_EQ(Keys(w), (std::vector<std::string>{"Status", "Error", "Input", "InputStatuses", "Output", "OutputStatuses"}));
  EXPECT_EQ(w["Status"], "error");
  EXPECT_EQ(w["Input"], "allstarted");
  EXPECT_EQ(w["InputStatuses"]["b"], "pending");
  EXPECT_TRUE(w["OutputStatuses"].is_null());
  const Json& c = j["00000000-0000-0000-0000-000000000000/closing"];
  // A default state is still written in full, with "statuspending" and an empty error text.
  EXPECT_EQ(c["Status"], "statuspending");
  EXPECT_EQ(c["Error"], "");

  ProcessNodeStateMap back;
  ASSERT_FALSE(FromStoredJSON(text, back));
  EXPECT_EQ(back, m);
  // Starts with an entry in it, so the check shows that reading null replaces the old content and
  // does not merely leave an empty map alone.
  ProcessNodeStateMap empty{{ProcessNode{kActor, "x"}, s}};
  ASSERT_FALSE(FromStoredJSON("null", empty));
  EXPECT_TRUE(empty.empty());
}

// Each row must fail with the given message and leave the map as it was.
TEST(StoredJSON, BadTextFailsWholeAndLeavesValue) {
  struct Row {
    std::string json;
    std::string want;  // error message, or a prefix of it when ending with '*'
  };
  // In turn: a text that is no node status (the pending one is "statuspending"), an unknown port
  // status, a node key with a second slash, and broken JSON. The last message comes partly from
  // the JSON library, so only its prefix is compared.
  const Row rows[] = {
      {R"({"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w":{"Status":"pending"}})", "Invalid ProcessNodeStatus: 'pending'"},
      {R"({"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w":{"InputStatuses":{"in":"finished"}}})",
       "Invalid ProcessNodeIOStatus: 'finished'"},
      {R"({"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/a/b":{}})",
       "invalid processnode: 0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/a/b. Expects '<actoruuid>/<nodeid>'"},
      {"{", "json: *"},
  };
  for (const auto& r : rows) {
    ProcessNodeStateMap m{{ProcessNode{kActor, "keep"}, ProcessNodeState{}}};
    utils::Error err = FromStoredJSON(r.json, m);
    ASSERT_TRUE(err) << r.json;
    if (r.want.back() == '*') {
      // rfind with position 0 can match only at the start, so this is a prefix test: "json: *"
      // asks for a message that begins with "json: ".
      EXPECT_EQ(err.message().rfind(r.want.substr(0, r.want.size() - 1), 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), r.want);
    }
    // The entry put in before the read is still there.
    EXPECT_EQ(m.size(), 1u);
  }

  ProcessLogEntry e = Base();
  // The ID "1" is read before the bad status is met, yet the entry keeps "42" because the reader
  // fills a copy.
  EXPECT_EQ(FromStoredJSON(R"({"ID":"1","ReceptionStatus":"Done"})", e).message(), "invalid ReceptionStatus: Done");
  EXPECT_EQ(e.ID, "42");
  // "x" is not a UUID, so the node text fails. In the next case the node is missing, which is
  // allowed, and the unknown status name fails.
  EXPECT_TRUE(FromStoredJSON(R"({"ProcessNodeEnd":{"Node":"x/y","Status":"SUCCESS"}})", e));
  EXPECT_TRUE(FromStoredJSON(R"({"ProcessNodeEnd":{"Status":"FINE"}})", e));
}

// Checks the form of a route source, whose keys are both written in a fixed order.
TEST(StoredJSON, SourceOutput) {
  NodeOutputRef ref{"emitter", "default"};
  EXPECT_EQ(ToStoredJSON(ref), R"({"NodeID":"emitter","Output":"default"})");
  NodeOutputRef back;
  ASSERT_FALSE(FromStoredJSON(ToStoredJSON(ref), back));
  EXPECT_EQ(back, ref);
}

}  // namespace
}  // namespace vesk::storage
