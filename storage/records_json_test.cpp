/*
 * Pins the display JSON of the storage records as exact text. Each case builds a record in memory,
 * sends it through Display and compares the whole result, so a changed key, a changed key order or
 * a field that appears or vanishes fails the test. Records are tried both nearly empty and filled,
 * because which fields are left out when unset differs from record to record. No database is
 * involved.
 */
#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"
#include "client/utils/json_stream_helpers.h"
#include "storage/json_display.h"

namespace vesk::storage {
namespace {

const api::UUID kProc = api::MustUUIDFromString("33333333-3333-4333-8333-333333333333");
const api::UUID kEnv = api::MustUUIDFromString("44444444-4444-4444-8444-444444444444");
const api::UUID kActor = api::MustUUIDFromString("0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d");
// The 999 ms are there to show that the display form cuts fractions instead of rounding: the
// expected text ends in 22:13:20Z, not 22:13:21Z.
const utils::Time kWhen = utils::Time::FromUnix(1700000000, 999000000);

// Writes one record to a stream of its own and hands back the text. An indent of 0 gives the
// compact one-line form. EXPECT_FALSE does not stop the test, so after a stream error the caller's
// comparison still runs and shows what was written.
template <class T>
std::string Display(const T& v, int indent = 0) {
  client::utils::JSONStream s(indent);
  s.WriteVal(v);
  EXPECT_FALSE(s.Err());
  return s.TakeBuffer();
}

TEST(DisplayJSON, ReadPositions) {
  EXPECT_EQ(Display(EnvelopeReadPos::StartPos()), R"({"start":true,"complete":false})");
  // The inner pair is index 2 and item count 5; the two flags after the map are start and
  // complete.
  EnvelopeReadPos p{{{kEnv, {2, 5}}}, false, true};
  EXPECT_EQ(Display(p),
            R"({"start":false,"complete":true,"events":{"44444444-4444-4444-8444-444444444444":{"index":2,"item_count":5}}})");
  EXPECT_EQ(Display(EventReadPos{}), R"({"index":0,"item_count":0})");
}

TEST(DisplayJSON, ProcessState) {
  ProcessState fresh;
  fresh.Status = vesk::Process_Status_INITIAL;
  // Only these two keys are left in a fresh state: unset times, the empty reason, the false
  // acknowledgement and the empty node map are all dropped, but the zero response ID is not.
  EXPECT_EQ(Display(fresh), R"({"status":"INITIAL","response_envelope_id":"00000000-0000-0000-0000-000000000000"})");

  ProcessState full;
  full.Status = vesk::Process_Status_ERROR;
  full.StatusChanged = kWhen;
  full.StatusReason = "node failed";
  full.ResponseEnvelopeID = kEnv;
  full.ResultAcked = true;
  full.NodeStatesChanged = kWhen;
  ProcessNodeState ns;
  ns.Status = ProcessNodeError;
  ns.Error = "boom";
  ns.Input = ProcessNodeIODone;
  // The port maps are set between the overall states here but come last in the output, after
  // "input" and "output".
  ns.InputStatuses = {{"in", ProcessNodeIODone}};
  ns.Output = ProcessNodeIOError;
  ns.OutputStatuses = {{"out", ProcessNodeIOError}};
  // The node's text becomes the key in the JSON, the actor ID and "w" joined by a slash.
  full.NodeStates[ProcessNode{kActor, "w"}] = ns;
  EXPECT_EQ(Display(full),
            R"({"status":"ERROR","status_changed":"2023-11-14T22:13:20Z","status_reason":"node failed",)"
            R"("response_envelope_id":"44444444-4444-4444-8444-444444444444","result_acked":true,)"
            R"("node_states_changed":"2023-11-14T22:13:20Z","node_states":{"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w":)"
            R"({"status":"error","error":"boom","input":"done","output":"error","input_statuses":{"in":"done"},)"
            R"("output_statuses":{"out":"error"}}}})");
  EXPECT_EQ(Display(ProcessNodeState{}), R"({"status":"statuspending","input":"pending","output":"pending"})");
}

TEST(DisplayJSON, LogEntries) {
  ProcessLogEntry ack;
  ack.ID = "7";
  ack.ProcessID = kProc;
  ack.Timestamp = kWhen;
  ack.ResultAck = true;
  EXPECT_EQ(Display(ack), R"({"id":"7","process_id":"33333333-3333-4333-8333-333333333333",)"
                          R"("timestamp":"2023-11-14T22:13:20Z","reception_status":"pending","result_ack":true})");

  ProcessLogEntry em;
  // The zero process ID must vanish from the output while the envelope and actor IDs stay. The
  // empty input name leaves the bare dot in "w.".
  em.Emission = Emission{api::UUID(), kEnv, kActor, NodeInputRef{"w", ""}};
  em.EmissionPosition = EnvelopeReadPos::StartPos();
  EXPECT_EQ(Display(em), R"({"emission":{"envelope_id":"44444444-4444-4444-8444-444444444444",)"
                         R"("target_actor":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d","target_input_ref":"w."},)"
                         R"("emission_position":{"start":true,"complete":false},"reception_status":"pending"})");

  ProcessLogEntry rc;
  // The keys inside the reception and the node end are spelled like the record's fields, ProcessID
  // and Node, not in the lower-case style of the outer object.
  rc.Reception = Reception{kProc, kEnv, kActor, NodeOutputRef{"e", "default"}};
  rc.ReceptionStatus = ReceptionOngoing;
  rc.ProcessNodeEnd = ProcessNodeEnd{ProcessNode{kActor, "e"}, vesk::ActorProcessingState_Status_SUCCESS};
  EXPECT_EQ(Display(rc),
            R"({"reception":{"ProcessID":"33333333-3333-4333-8333-333333333333","EnvelopeID":"44444444-4444-4444-8444-444444444444",)"
            R"("SourceActor":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d","SourceOutputRef":{"NodeID":"e","Output":"default"}},)"
            R"("reception_status":"ongoing","process_node_end":{"Node":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/e","Status":"SUCCESS"}})");
  // The reception status is the one field with no condition on it, so even an empty entry is not
  // {}.
  EXPECT_EQ(Display(ProcessLogEntry{}), R"({"reception_status":"pending"})");
}

TEST(DisplayJSON, JobAndPostMortem) {
  Job job(JobID{kProc, ProcessNode{kActor, "w"}}, JobState{});
  // A job with a default state: the zero attempt count, the false detached flag, the empty
  // envelope list and the unset times leave no keys.
  EXPECT_EQ(Display(job), R"({"process_id":"33333333-3333-4333-8333-333333333333",)"
                          R"("node":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w","status":"PENDING"})");
  job.CreatedAt = kWhen;
  job.Detached = true;
  job.Status = vesk::ActorProcessingState_Status_RUNNING;
  job.EnvelopeIDs = {kEnv};
  job.FirstAttempt = kWhen;
  job.AttemptCount = 3;
  EXPECT_EQ(Display(job), R"({"process_id":"33333333-3333-4333-8333-333333333333",)"
                          R"("node":"0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d/w","created_at":"2023-11-14T22:13:20Z",)"
                          R"("detached":true,"status":"RUNNING","envelope_ids":["44444444-4444-4444-8444-444444444444"],)"
                          R"("first_attempt":"2023-11-14T22:13:20Z","attempt_count":3})");

  // NOTICE and DEFAULT have names, so a fresh record still shows them.
  EXPECT_EQ(Display(PostMortemState{}), R"({"level":"NOTICE","status":"DEFAULT"})");
  PostMortemState pm{vesk::LogLevel::ERROR, vesk::PMProcess_Status_OPENED, "looking", kWhen};
  EXPECT_EQ(Display(pm), R"({"level":"ERROR","status":"OPENED","comment":"looking","changed":"2023-11-14T22:13:20Z"})");
  // 9 stands outside the named values of both enums, so both names come back empty. With the
  // comment empty and the time unset as well, no field is left and the object is {}.
  PostMortemState unnamed{static_cast<vesk::LogLevel>(9), static_cast<vesk::PMProcess_Status>(9), "", {}};
  EXPECT_EQ(Display(unnamed), "{}");
}

TEST(DisplayJSON, IndentedStreamNestsRecords) {
  // With an indent of 2 the event position sits three levels deep, so its fields start after six
  // spaces: nested records carry on the outer record's depth.
  EXPECT_EQ(Display(EnvelopeReadPos{{{kEnv, {1, 1}}}, false, false}, 2),
            "{\n  \"start\": false,\n  \"complete\": false,\n  \"events\": {\n"
            "    \"44444444-4444-4444-8444-444444444444\": {\n      \"index\": 1,\n      \"item_count\": 1\n    }\n  }\n}");
}

}  // namespace
}  // namespace vesk::storage
