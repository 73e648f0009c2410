/*
 * Checks two functions by their results alone, with no storage behind them: the whole matrix of
 * process status transitions, cell by cell and then by refusal text, and the joining of several
 * purge failures into one error.
 */
#include "storage/process_storage.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"
#include "storage/envelope_storage.h"

namespace vesk::storage {
namespace {

TEST(ProcessStatusTransition, Table) {
  using S = vesk::Process_Status;
  const S N = vesk::Process_Status_NOSTATUS, I = vesk::Process_Status_INITIAL, R = vesk::Process_Status_RUNNING,
          P = vesk::Process_Status_PAUSED, D = vesk::Process_Status_DONE, E = vesk::Process_Status_ERROR;
  // Rows: current status; columns: N I R P D E allowed?
  const std::vector<std::pair<S, std::vector<bool>>> table = {
      {N, {false, true, true, true, true, true}},   {I, {false, false, true, true, true, true}},
      {R, {false, false, false, true, true, true}}, {P, {false, false, true, true, true, true}},
      {D, {false, false, false, false, true, false}}, {E, {false, false, false, false, false, true}},
  };
  // Must keep the order of the table's columns, as one index reads both: in row P, i = 1 is
  // INITIAL and expects false.
  const std::vector<S> all = {N, I, R, P, D, E};
  for (const auto& [from, allowed] : table) {
    for (size_t i = 0; i < all.size(); ++i) {
      auto err = CheckProcessStatusTransition(from, all[i]);
      EXPECT_EQ(err.ok(), allowed[i]) << from << " -> " << all[i];
    }
  }
  // Staying in RUNNING is refused with the same text as a real step back, though DONE to DONE
  // passes above.
  EXPECT_EQ(CheckProcessStatusTransition(P, I).message(), "invalid state transition: PAUSED -> INITIAL");
  EXPECT_EQ(CheckProcessStatusTransition(R, R).message(), "invalid state transition: RUNNING -> RUNNING");
}

TEST(PurgeErrors, JoinsTheFailures) {
  EXPECT_TRUE(PurgeErrors({}).ok());
  EXPECT_EQ(PurgeErrors({utils::Error::New("a"), utils::Error::New("b")}).message(),
            "failed to purge. Got error(s): a, b");
}

}  // namespace
}  // namespace vesk::storage
