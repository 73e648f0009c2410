/*
 * Runs the paired storage over in-memory storages whose contents differ, so that each side's part
 * in an answer can be told apart. The first test seeds only the fallback, reads through the pair,
 * then stores and purges through it and asks each side what it holds. The second uses storages
 * with a scripted Stat to check how the two lists are joined and what a failure on one side does.
 */
#include "storage/withfallback/withfallback.h"

#include <gtest/gtest.h>

#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

namespace vesk::storage::withfallback {
namespace {

const utils::Context ctx = utils::Context::Background();

// A storage with a fixed list of statistics entries, or a failing Stat.
class StatOnly : public memory::EnvelopeStorage {
 public:
  explicit StatOnly(std::vector<std::string> names, bool fail = false) : names_(std::move(names)), fail_(fail) {}
  utils::Result<StorageStatEntries> Stat(const utils::Context&) override {
    // Checked before names_ is looked at, so a failing instance gives no partial list.
    if (fail_) return utils::Error::New("stat failed");
    StorageStatEntries out;
    for (const auto& n : names_) {
      out.emplace_back();
      out.back().set_name(n);
    }
    return out;
  }

 private:
  std::vector<std::string> names_;
  bool fail_;
};

TEST(FallbackEnvelopeStorage, ReadsWhatThePrimaryLacks) {
  auto primary = std::make_shared<memory::EnvelopeStorage>("new");
  auto fallback = std::make_shared<memory::EnvelopeStorage>("old");
  EnvelopeStorage s(primary, fallback);
  auto old_env = memory::MakeFragments({.fragments = 1});
  // Stored in the fallback directly, past the pair: the primary has no trace of this envelope, so
  // the reads below must be answered by the fallback.
  ASSERT_FALSE(fallback->StoreEnvelope(ctx, old_env[0]).Err);
  auto id = api::GetIDAsUUID(old_env[0]);

  auto r = s.ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 1 << 20);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Fragment->SerializeAsString(), old_env[0].SerializeAsString());
  EXPECT_EQ(s.ReceptionStatus(ctx, id).value(), EnvelopeStorageReceptionComplete);
  EXPECT_EQ(s.GetEventTypes(ctx, id), (std::vector<std::string>{"test.event"}));

  // Both lack it: the fallback's failure.
  auto unknown = api::UUIDV4().value();
  auto miss = s.ReadEnvelope(ctx, unknown, EnvelopeReadPos::StartPos(), 1 << 20);
  EXPECT_TRUE(miss.Err.Is(ErrNoSuchID));
  EXPECT_EQ(miss.Err.message(), "No such envelope: " + unknown.String());

  // Stores go to the primary only; purges reach both.
  auto new_env = memory::MakeFragments({.fragments = 1});
  ASSERT_FALSE(s.StoreEnvelope(ctx, new_env[0]).Err);
  EXPECT_TRUE(primary->ReceptionStatus(ctx, api::GetIDAsUUID(new_env[0])).ok());
  EXPECT_FALSE(fallback->ReceptionStatus(ctx, api::GetIDAsUUID(new_env[0])).ok());
  // The filter returns every ID it is handed. The old envelope lived only in the fallback and the
  // new one only in the primary, so both checks failing to find them shows that both sides were
  // purged.
  s.Purge(ctx, [](const std::vector<api::UUID>& l) { return l; });
  EXPECT_FALSE(s.ReceptionStatus(ctx, id).ok());
  EXPECT_FALSE(s.ReceptionStatus(ctx, api::GetIDAsUUID(new_env[0])).ok());
}

TEST(FallbackEnvelopeStorage, StatNamesBothSides) {
  EnvelopeStorage s(std::make_shared<StatOnly>(std::vector<std::string>{"a", "b"}),
                    std::make_shared<StatOnly>(std::vector<std::string>{"c"}));
  auto st = s.Stat(ctx).value();
  // Two entries of the primary, one of the fallback and one summary make 4: the fallback's entry
  // is at index 2 and the summary at index 3.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].name(), "a");
  EXPECT_EQ(st[2].name(), "c");
  EXPECT_EQ(st[3].name(), "(a, b) withfallback (c)");
  EXPECT_EQ(st[3].implementation(), "");
  EXPECT_EQ(st[3].count(), 0u);

  // The primary's list succeeds here; the fallback's failure alone makes the whole Stat fail, with
  // its message unchanged.
  EnvelopeStorage failing(std::make_shared<StatOnly>(std::vector<std::string>{"a"}),
                          std::make_shared<StatOnly>(std::vector<std::string>{}, true));
  EXPECT_EQ(failing.Stat(ctx).error().message(), "stat failed");
}

}  // namespace
}  // namespace vesk::storage::withfallback
