/*
 * Runs the account storage against the fixture's real database. Each case creates accounts with
 * Make, works on them through the storage and checks the returned messages, using Raw to look
 * straight at columns the messages do not carry, such as the times. Both ways of failing are
 * covered: errors returned for a malformed ID and exceptions raised by the database layer. The
 * cases count rows and expect an empty table at the start.
 */
#include "storage/sql/account.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"
#include "storage/sql/fixture_test.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

class AccountStorageTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before its database handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = std::make_unique<AccountStorage>(dbm_, log_);
  }
  // Sets all fields but the ID, which is left for Create to assign. The texts contain the name, so
  // accounts with different names also differ in certificate and key, and the enum values are easy
  // to tell from one another in the checks.
  vesk::Account Make(const std::string& name) {
    vesk::Account a;
    a.set_name(name);
    a.set_description("d of " + name);
    a.set_type(vesk::Account_Type_USER);
    a.set_status(vesk::Account_Status_PENDING);
    a.set_csr("csr of " + name);
    a.set_csrorigin(vesk::Account_CSROrigin_AUTHACCOUNT);
    a.set_cert("cert of " + name);
    a.set_apikey("key of " + name);
    return a;
  }
  const Context bg_ = Context::Background();
  std::unique_ptr<AccountStorage> s_;
};

// Compares the serialized bytes, so a difference in one field is enough, including fields the
// tests do not name.
bool Same(const vesk::Account& a, const vesk::Account& b) { return a.SerializeAsString() == b.SerializeAsString(); }

TEST_F(AccountStorageTest, CreateAndLookUp) {
  auto created = s_->Create(bg_, Make("alice"));
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Make gave no ID, so these 16 bytes were assigned during Create and handed back in the result.
  ASSERT_EQ(created->id().size(), 16u);
  const auto id = api::MustUUIDFromBytes(created->id());

  auto by_id = s_->Get(bg_, id);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_TRUE(Same(*by_id, *created));
  // Same already covers these two fields; they are checked by value as well because List leaves
  // them out.
  EXPECT_EQ(by_id->apikey(), "key of alice");
  EXPECT_EQ(by_id->csrorigin(), vesk::Account_CSROrigin_AUTHACCOUNT);
  EXPECT_TRUE(Same(*s_->GetByName(bg_, "alice"), *created));
  EXPECT_TRUE(Same(*s_->GetByCert(bg_, "cert of alice"), *created));
  EXPECT_TRUE(Same(*s_->GetByAPIKey(bg_, "key of alice"), *created));

  EXPECT_FALSE(s_->Get(bg_, api::UUIDV4().value()).has_value());
  EXPECT_FALSE(s_->GetByName(bg_, "bob").has_value());
  EXPECT_FALSE(s_->GetByCert(bg_, "cert of bob").has_value());
  EXPECT_FALSE(s_->GetByAPIKey(bg_, "key of bob").has_value());

  // The status is no condition: a disabled account is still found.
  auto disabled = *created;
  disabled.set_status(vesk::Account_Status_DISABLED);
  ASSERT_TRUE(s_->Update(bg_, disabled).ok());
  EXPECT_EQ(s_->GetByCert(bg_, "cert of alice")->status(), vesk::Account_Status_DISABLED);

  // A second account with the same name is refused and the first stays.
  EXPECT_THROW(s_->Create(bg_, Make("alice")), utils::Exception);
  // The refused account has the same description, so what this shows is that the lookup still
  // finds exactly one row: a second one would raise the multiple-rows failure.
  EXPECT_EQ(s_->GetByName(bg_, "alice")->description(), "d of alice");
}

TEST_F(AccountStorageTest, EmptyCredentialsFindNothing) {
  auto a = Make("nocert");
  a.clear_cert();
  a.clear_apikey();
  // An account with both credentials empty must really be stored, or the two lookups below would
  // find nothing for the wrong reason.
  ASSERT_TRUE(s_->Create(bg_, a).ok());
  EXPECT_FALSE(s_->GetByCert(bg_, "").has_value());
  EXPECT_FALSE(s_->GetByAPIKey(bg_, "").has_value());
}

TEST_F(AccountStorageTest, SharedCertificateIsAMultipleRowsFailure) {
  auto a = Make("a");
  auto b = Make("b");
  b.set_cert(a.cert());
  ASSERT_TRUE(s_->Create(bg_, a).ok());
  // The second insert succeeds: the table allows a shared certificate, and the conflict shows only
  // when somebody looks it up.
  ASSERT_TRUE(s_->Create(bg_, b).ok());
  try {
    s_->GetByCert(bg_, a.cert());
    // Needed because a lookup that quietly picked one of the two accounts would otherwise let the
    // test pass.
    ADD_FAILURE() << "no failure raised";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(sqlmodel::ErrMultipleRows));
  }
}

TEST_F(AccountStorageTest, UpdateKeepsCreationTime) {
  auto created = s_->Create(bg_, Make("carol")).value();
  const auto id = api::MustUUIDFromBytes(created.id());
  // The times are read from the table because the account message does not carry them.
  const std::string created_at = Raw("SELECT created_at::text FROM account WHERE id = $1", {id});
  const std::string updated_at = Raw("SELECT updated_at::text FROM account WHERE id = $1", {id});
  auto changed = created;
  changed.set_description("new");
  changed.set_status(vesk::Account_Status_ENABLED);
  auto up = s_->Update(bg_, changed);
  ASSERT_TRUE(up.ok());
  // Update returns the record as written, and the next line checks that the stored row agrees with
  // it.
  EXPECT_TRUE(Same(*up, changed));
  EXPECT_TRUE(Same(*s_->Get(bg_, id), changed));
  EXPECT_EQ(Raw("SELECT created_at::text FROM account WHERE id = $1", {id}), created_at);
  EXPECT_GT(Raw("SELECT updated_at::text FROM account WHERE id = $1", {id}), updated_at);

  // Unknown accounts: the row mapper's not-found failure is raised.
  auto ghost = Make("ghost");
  // A fresh random ID has a valid length, so it passes the ID check and fails only because no row
  // has it.
  ghost.set_id(api::UUIDV4().value().ToBytes());
  EXPECT_THROW(s_->Update(bg_, ghost), utils::Exception);
  EXPECT_THROW(s_->Delete(bg_, ghost), utils::Exception);
}

TEST_F(AccountStorageTest, InvalidIDLength) {
  auto a = Make("short");
  // One byte short of a UUID. Create and Update return the error, while Delete, which has no row
  // to convert, raises it.
  a.set_id(std::string(15, 'x'));
  auto c = s_->Create(bg_, a);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Invalid UUID");
  EXPECT_FALSE(s_->Update(bg_, a).ok());
  EXPECT_THROW(s_->Delete(bg_, a), utils::Exception);
  // Neither failed call may leave a row behind: the ID is checked before a transaction is opened.
  EXPECT_EQ(Raw("SELECT count(*) FROM account"), "0");
}

TEST_F(AccountStorageTest, CreateKeepsAGivenIDAndDeleteOrphansActors) {
  auto a = Make("dave");
  const auto id = api::UUIDV4().value();
  // Set before Create, so the result must carry these same bytes and not a newly assigned ID.
  a.set_id(id.ToBytes());
  ASSERT_EQ(s_->Create(bg_, a)->id(), id.ToBytes());
  dbm_->db().Exec(bg_,
                  "INSERT INTO actor (id, name, account_id, kind, role, status, online, unresponsive, last_seen, "
                  "config, created_at) VALUES (gen_random_uuid(), 'act', $1, 'WORKER', '', 'ENABLED', false, false, "
                  "now(), '', now())",
                  id);
  s_->Delete(bg_, a);
  EXPECT_FALSE(s_->Get(bg_, id).has_value());
  EXPECT_EQ(Raw("SELECT account_id FROM actor WHERE name = 'act'"), "NULL");
}

TEST_F(AccountStorageTest, ListGivesShortRecords) {
  EXPECT_TRUE(s_->List(bg_).empty());
  auto created = s_->Create(bg_, Make("erin")).value();
  s_->Create(bg_, Make("frank")).value();
  auto list = s_->List(bg_);
  ASSERT_EQ(list.size(), 2u);
  // List promises no order, so the record is picked by name before its fields are checked.
  const auto& e = list[0].name() == "erin" ? list[0] : list[1];
  EXPECT_EQ(e.id(), created.id());
  EXPECT_EQ(e.type(), vesk::Account_Type_USER);
  EXPECT_EQ(e.status(), vesk::Account_Status_PENDING);
  EXPECT_EQ(e.csr(), "csr of erin");
  EXPECT_EQ(e.cert(), "cert of erin");
  // Stored as "d of erin" but not copied by List, so it reads as empty, as does the key.
  EXPECT_EQ(e.description(), "");
  EXPECT_EQ(e.apikey(), "");
  // The account was stored with AUTHACCOUNT; ANONYMOUS is what the unset enum field reads as, so
  // it says nothing about the stored origin.
  EXPECT_EQ(e.csrorigin(), vesk::Account_CSROrigin_ANONYMOUS);
}

}  // namespace
}  // namespace vesk::sqlstorage
