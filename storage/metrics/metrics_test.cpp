/*
 * Sends calls through the timed storage to an in-memory backend, then looks for the resulting
 * counts in the text form of the process-wide registry. That registry outlives the test, so the
 * exact counts hold only while nothing else in the process observes under the same labels.
 */
#include "storage/metrics/metrics.h"

#include <gtest/gtest.h>

#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "metrics/metrics.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

namespace vesk::storage::metrics {
namespace {

const utils::Context ctx = utils::Context::Background();

std::string Exposition() {
  std::string text;
  EXPECT_FALSE(::vesk::metrics::GatherText(*::vesk::metrics::DefaultRegistry(), text));
  return text;
}

// Builds the name of a count series as the text shows it, with labels in alphabetical order rather
// than the order they were declared in. The fixed values must equal those given to StorageTimer in
// the test.
std::string Sample(const std::string& function, const std::string& success) {
  return "vesk_storage_calls_count{function=\"" + function +
         "\",implementation=\"memory\",name=\"default\",storage=\"envelope\",success=\"" + success + "\"}";
}

TEST(TimedEnvelopeStorage, ObservesEveryCallWithItsSuccess) {
  auto backend = std::make_shared<memory::EnvelopeStorage>();
  EnvelopeStorage s(StorageTimer{"envelope", "default", "memory"}, backend);

  auto frags = memory::MakeFragments({.fragments = 2});
  // Only the first of two fragments is stored, so the envelope stays incomplete and its status
  // below is still receiving.
  ASSERT_FALSE(s.StoreEnvelope(ctx, frags[0]).Err);
  vesk::Envelope bad;
  bad.set_id("bad");
  EXPECT_TRUE(s.StoreEnvelope(ctx, bad).Err);
  // Results pass through unchanged.
  auto id = api::GetIDAsUUID(frags[0]);
  EXPECT_EQ(s.ReceptionStatus(ctx, id).value(), EnvelopeStorageReceptionReceiving);
  EXPECT_TRUE(s.ReceptionStatus(ctx, api::UUIDV4().value()).error());
  EXPECT_FALSE(s.GetEventTypes(ctx, api::UUIDV4().value()).has_value());
  EXPECT_FALSE(s.CheckStalled(ctx, id, std::chrono::hours(1)));
  s.Purge(ctx, [](const std::vector<api::UUID>&) { return std::vector<api::UUID>{}; });
  // A raised failure is still observed, as a success.
  EXPECT_THROW(
      s.Purge(ctx, [](const std::vector<api::UUID>&) -> std::vector<api::UUID> { throw utils::Exception("x"); }),
      utils::Exception);
  s.SetEventHandler(nullptr);
  EXPECT_EQ(s.Stat(ctx)->size(), 1u);

  auto text = Exposition();
  EXPECT_NE(text.find("# HELP vesk_storage_calls Storage API calls durations"), std::string::npos);
  EXPECT_NE(text.find("# TYPE vesk_storage_calls summary"), std::string::npos);
  // Success means that no error was reported: the false from CheckStalled and the empty
  // GetEventTypes count as "1". Purge has 2, one call that returned and one that raised.
  for (const auto& [fn, success, count] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"StoreEnvelope", "1", "1"},
           {"StoreEnvelope", "0", "1"},
           {"ReceptionStatus", "1", "1"},
           {"ReceptionStatus", "0", "1"},
           {"GetEventTypes", "1", "1"},
           {"CheckStalled", "1", "1"},
           {"Purge", "1", "2"},
           {"SetEventHandler", "1", "1"},
           {"Stat", "1", "1"},
       }) {
    EXPECT_NE(text.find(Sample(fn, success) + " " + count), std::string::npos) << fn << " " << success;
  }
  // Purge is observed through AlwaysSuccess, so even the raised call makes no "0" series.
  EXPECT_EQ(text.find(Sample("Purge", "0")), std::string::npos);
  EXPECT_NE(text.find("quantile=\"0.99\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::storage::metrics
