/*
 * Checks how receptions in a process log decide whether a cut envelope is given up for a later
 * attempt's. The tests write short rows of receptions, which Log turns into real log entries
 * before the functions under test read them. Envelope kX1 is the one being judged, and kX2 is its
 * rival.
 */
#include "process/attempts.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"

namespace vesk::process {
namespace {

using namespace storage;

const api::UUID kW = api::MustUUIDFromString("00000000-0000-0000-0000-00000000000a");
const api::UUID kV = api::MustUUIDFromString("00000000-0000-0000-0000-00000000000b");
const api::UUID kX1 = api::MustUUIDFromString("00000000-0000-0000-0000-0000000000f1");
const api::UUID kX2 = api::MustUUIDFromString("00000000-0000-0000-0000-0000000000f2");

// The defaults put a row on actor kW and output "default", so a case spells these out only when it
// needs a different one.
struct Received {
  api::UUID envelope;
  unsigned attempt;
  ReceptionStatus status;
  api::UUID actor = kW;
  std::string output = "default";
};

std::vector<ProcessLogEntry> Log(const std::vector<Received>& rs) {
  std::vector<ProcessLogEntry> out;
  for (const auto& r : rs) {
    ProcessLogEntry e;
    e.Reception = Reception{{}, r.envelope, r.actor, NodeOutputRef{"w", r.output}, r.attempt};
    e.ReceptionStatus = r.status;
    out.push_back(std::move(e));
  }
  // Entries that are not receptions are passed over.
  ProcessLogEntry end;
  // This entry has no Reception, so each log built here also exercises the skip at the top of both
  // scans.
  end.ProcessNodeEnd = ProcessNodeEnd{ProcessNode{kW, "w"}, vesk::ActorProcessingState_Status_SUCCESS};
  out.push_back(end);
  return out;
}

// Only an envelope left cut by an attempt that a later attempt of the same
// job replaced on the same output is given up; two envelopes of one
// attempt, or a cut one alone, stay as they are.
TEST(Attempts, AnOutputCutByAnAttemptIsGivenUpOnlyForALaterAttemptsOne) {
  constexpr auto O = ReceptionOngoing;
  constexpr auto D = ReceptionDone;
  struct Case {
    std::string name;
    std::vector<Received> log;
    bool x1GivenUp;
  };
  // In the first case kX1 is cut at attempt 0 and kX2 has attempt 1, so 1 > 0 gives true. With
  // both at attempt 1 the comparison is 1 > 1, hence false. A different output or actor removes
  // kX2 from the records altogether.
  const std::vector<Case> cases = {
      {"cut, then a later attempt's", {{kX1, 0, O}, {kX2, 1, O}, {kX2, 1, D}}, true},
      {"cut, the later one started only", {{kX1, 0, O}, {kX2, 1, O}}, true},
      {"cut alone", {{kX1, 0, O}}, false},
      {"whole, then a later attempt's", {{kX1, 0, O}, {kX1, 0, D}, {kX2, 1, D}}, false},
      {"two of one attempt", {{kX1, 1, O}, {kX2, 1, D}}, false},
      {"the other one is earlier", {{kX2, 0, O}, {kX1, 1, O}}, false},
      {"another output", {{kX1, 0, O}, {kX2, 1, D, kW, "other"}}, false},
      {"another actor", {{kX1, 0, O}, {kX2, 1, D, kV}}, false},
      {"not received at all", {{kX2, 1, D}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SupersededByLaterAttempt(Log(c.log), kX1), c.x1GivenUp);
  }
}

// The four rows make two records: kX2's two rows merge into one that is done, and the last row is
// dropped because its actor is kV.
TEST(Attempts, OutputsGivenTellEachEnvelopeOnce) {
  const auto given = OutputsGiven(Log({{kX1, 0, ReceptionOngoing},
                                       {kX2, 1, ReceptionOngoing},
                                       {kX2, 1, ReceptionDone},
                                       {kX1, 0, ReceptionOngoing, kV}}),
                                  kW, NodeOutputRef{"w", "default"});
  // The size must be asserted, not just expected, since the lines below index both elements.
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].Envelope, kX1);
  EXPECT_EQ(given[0].Attempt, 0u);
  EXPECT_FALSE(given[0].Done);
  EXPECT_EQ(given[1].Envelope, kX2);
  EXPECT_EQ(given[1].Attempt, 1u);
  EXPECT_TRUE(given[1].Done);
}

}  // namespace
}  // namespace vesk::process
