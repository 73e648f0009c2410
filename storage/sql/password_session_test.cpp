/*
 * Runs PasswordStorage and SessionStorage against a real database through the shared fixture and
 * checks both what they return and what ends up in the tables. Raw reads the stored columns
 * directly, so a hash, digest or lineage is judged without the storage code under test. Most cases
 * follow one account or token through set, read, replace and remove. The log cases instead run the
 * statements first and then search the captured log for the plain values that were passed in.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/account.h"
#include "storage/sql/fixture_test.h"
#include "storage/sql/password.h"
#include "storage/sql/session.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

// The sub-second part is given in microseconds, the finest step a PostgreSQL timestamp holds, and
// scaled to nanoseconds: 123456 becomes 123456000. A finer value would not compare equal after a
// round trip.
utils::Time T(int64_t sec, int64_t usec = 0, int offset = 0) {
  return utils::Time::FromUnix(sec, usec * 1000, offset);
}

class PasswordTest : public testing::SQLStorageTest {
 protected:
  uint32_t LogFlags() const override { return 6; }
  const Context bg_ = Context::Background();
};

TEST_F(PasswordTest, SetVerifyReset) {
  PasswordStorage s(dbm_, log_);
  const auto acc = api::UUIDV4().value();
  EXPECT_FALSE(s.Verify(bg_, acc, "s3cret"));
  s.Set(bg_, acc, "s3cret");
  EXPECT_TRUE(s.Verify(bg_, acc, "s3cret"));
  // A trailing space counts: the password is neither trimmed nor normalised before hashing.
  EXPECT_FALSE(s.Verify(bg_, acc, "s3cret "));
  EXPECT_FALSE(s.Verify(bg_, api::UUIDV4().value(), "s3cret"));

  // bcrypt with cost 10, checkable by crypt itself.
  EXPECT_EQ(Raw("SELECT left(password, 7) FROM passwords WHERE account_id = $1", {acc}), "$2a$10$");
  // crypt takes its salt and cost from the stored hash given as second argument, so hashing the
  // right password again yields the very same text.
  EXPECT_EQ(Raw("SELECT (password = crypt($2, password))::text FROM passwords WHERE account_id = $1",
                {acc, "s3cret"}),
            "true");
  EXPECT_EQ(Raw("SELECT (password = crypt('x', password))::text FROM passwords WHERE account_id = $1", {acc}),
            "false");

  // A fresh salt each time; either hash verifies.
  const std::string first = Raw("SELECT password FROM passwords WHERE account_id = $1", {acc});
  s.Set(bg_, acc, "s3cret");
  // The same password gives another text because gen_salt draws a new salt, so stored hashes
  // cannot be compared to see whether two passwords are equal.
  EXPECT_NE(Raw("SELECT password FROM passwords WHERE account_id = $1", {acc}), first);
  EXPECT_TRUE(s.Verify(bg_, acc, "s3cret"));

  // A hash of another cost keeps verifying (its cost is read from it).
  dbm_->db().Exec(bg_, "UPDATE passwords SET password = crypt('old', gen_salt('bf', 4)) WHERE account_id = $1", acc);
  EXPECT_TRUE(s.Verify(bg_, acc, "old"));

  s.Reset(bg_, acc);
  EXPECT_FALSE(s.Verify(bg_, acc, "old"));
  s.Reset(bg_, acc);  // nothing to remove is fine
}

// What a session's lineage names: it moves with every new hash (the same
// password too) and is gone with the password; it is not the hash.
TEST_F(PasswordTest, VersionFollowsTheStoredHash) {
  PasswordStorage s(dbm_, log_);
  const auto acc = api::UUIDV4().value();
  EXPECT_EQ(s.Version(bg_, acc), std::nullopt);
  s.Set(bg_, acc, "s3cret");
  const auto first = s.Version(bg_, acc);
  ASSERT_TRUE(first);
  // Sixty-four characters is the length of a 32-byte digest written in hex.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(s.Version(bg_, acc), first);
  // A bcrypt hash has 60 characters and would fit into 64, so the length check alone would not
  // show that the hash stays out of the version.
  EXPECT_EQ(first->find(Raw("SELECT password FROM passwords WHERE account_id = $1", {acc})), std::string::npos);
  s.Set(bg_, acc, "s3cret");
  EXPECT_NE(s.Version(bg_, acc), first);
  s.Reset(bg_, acc);
  EXPECT_EQ(s.Version(bg_, acc), std::nullopt);
}

TEST_F(PasswordTest, EmptyPasswordIsRefused) {
  PasswordStorage s(dbm_, log_);
  const auto acc = api::UUIDV4().value();
  // The same refusal has two forms: SetPassword returns the error, while Set raises it as an
  // exception.
  EXPECT_TRUE(s.SetPassword(bg_, acc, "").Is(ErrEmptyPassword));
  try {
    s.Set(bg_, acc, "");
    ADD_FAILURE() << "no failure raised";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(ErrEmptyPassword));
  }
  EXPECT_EQ(Raw("SELECT count(*) FROM passwords"), "0");
  EXPECT_FALSE(s.Verify(bg_, acc, ""));
  s.Set(bg_, acc, "x");
  // With a hash now stored, the empty password still fails, so the refusal does not depend on the
  // row being absent.
  EXPECT_FALSE(s.Verify(bg_, acc, ""));
}

TEST_F(PasswordTest, TracedWithoutArguments) {
  PasswordStorage s(dbm_, log_);
  s.Set(bg_, api::UUIDV4().value(), "pw-in-trace");
  auto traces = LinesWithMessage("SQL Query");
  // One Set is one traced statement. The assertion also stops the test before traces[0] is read
  // from an empty list.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_NE(traces[0]["query"].get<std::string>().find("gen_salt('bf', 10)"), std::string::npos);
  EXPECT_FALSE(traces[0].contains("args"));
  // The whole log is searched, not just the trace line, so the password may not show up in another
  // message either.
  EXPECT_EQ(buf_->Contents().find("pw-in-trace"), std::string::npos);
}

class SessionTest : public testing::SQLStorageTest {
 protected:
  const Context bg_ = Context::Background();
};

TEST_F(SessionTest, SetGetAndRefuseAnotherAccount) {
  SessionStorage s(dbm_, log_);
  const auto alice = api::UUIDV4().value();
  const auto bob = api::UUIDV4().value();
  storage::Session sess{"AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf", T(1800000000, 123456), alice};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(s.Set(bg_, sess));
  auto got = s.Get(bg_, sess.Token);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, sess);

  // Stored as the hex SHA-256 of the token, never the token itself.
  EXPECT_EQ(Raw("SELECT token FROM account_session"), SessionTokenDigest(sess.Token));
  // The well-known SHA-256 test value for "abc" pins the digest itself; the comparison above would
  // also hold if both sides used some other function.
  EXPECT_EQ(SessionTokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The same account moves its validity.
  sess.ValidUntil = T(1900000000);
  ASSERT_FALSE(s.Set(bg_, sess));
  EXPECT_EQ(s.Get(bg_, sess.Token)->ValidUntil, T(1900000000));

  // Another account's token is refused and the row stays as it was.
  storage::Session theft{sess.Token, T(2000000000), bob};
  auto err = s.Set(bg_, theft);
  ASSERT_TRUE(err);
  // The message names the account that asked and leaves out both the token and its real owner.
  EXPECT_EQ(err.message(), "token already exists and is not associated to the account " + bob.String());
  auto kept = s.Get(bg_, sess.Token);
  EXPECT_EQ(kept->AccountID, alice);
  EXPECT_EQ(kept->ValidUntil, T(1900000000));

  // Only the digest is stored, so a token of any length fits the column.
  storage::Session long_token{std::string(200, 'a'), T(1800000000), alice};
  // A 200-character token is stored as 64 hex characters, like a short one.
  EXPECT_FALSE(s.Set(bg_, long_token));
}

// A session's lineage is stored as readable JSON and read back; a refresh of
// the token keeps it; a session stored before lineage was kept reads none.
TEST_F(SessionTest, LineageIsKeptAndReadable) {
  SessionStorage s(dbm_, log_);
  const auto alice = api::UUIDV4().value();
  const std::vector<storage::CredentialRoot> lineage{{"cert", alice, "c0ffee"}, {"password", alice, "beef"}};
  storage::Session sess{"LineageLineageLineageLineageLine", T(1800000000), alice, lineage};
  ASSERT_FALSE(s.Set(bg_, sess));
  EXPECT_EQ(s.Get(bg_, sess.Token)->Lineage, lineage);
  // JSON arrays count from zero, so index 1 is the second root, the password one; this also shows
  // that the order is kept.
  EXPECT_EQ(Raw("SELECT lineage::json->1->>'kind' FROM account_session"), "password");
  EXPECT_EQ(Raw("SELECT lineage::json->0->>'account' FROM account_session"), alice.String());

  sess.ValidUntil = T(1900000000);
  // No lineage means "leave the stored one alone", not "clear it", so a caller can extend a
  // session without knowing its lineage.
  sess.Lineage.reset();
  ASSERT_FALSE(s.Set(bg_, sess));
  EXPECT_EQ(s.Get(bg_, sess.Token)->Lineage, lineage);

  dbm_->db().Exec(bg_, "UPDATE account_session SET lineage = NULL");
  auto bare = s.Get(bg_, sess.Token);
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(bare->Lineage, std::nullopt);
}

TEST_F(SessionTest, UnknownTokenIsNotExistWithoutTheToken) {
  SessionStorage s(dbm_, log_);
  auto got = s.Get(bg_, "NeverStoredTokenNeverStoredToken");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(storage::ErrNotExist));
  EXPECT_EQ(got.error().message(), "item does not exist: session");
  // Deleting a token that is not there succeeds, so a repeated logout is no error.
  EXPECT_FALSE(s.Delete(bg_, "NeverStoredTokenNeverStoredToken"));
}

TEST_F(SessionTest, ExpiredSessionsStayUntilDeleted) {
  SessionStorage s(dbm_, log_);
  const auto acc = api::UUIDV4().value();
  const utils::Time now = T(1800000000);
  ASSERT_FALSE(s.Set(bg_, {"old", T(1800000000 - 60), acc}));
  // This session ends exactly at the cut-off. The deletion is strictly "older than", so it must
  // survive while the one 60 seconds earlier goes.
  ASSERT_FALSE(s.Set(bg_, {"edge", now, acc}));
  ASSERT_FALSE(s.Set(bg_, {"new", T(1800000000 + 60), acc}));
  EXPECT_TRUE(s.Get(bg_, "old").ok());  // expired, still there

  // The same instant written in another zone (UTC+02:00) deletes the same.
  const utils::Time zoned = utils::Time::FromUnix(1800000000, 0, 7200);
  ASSERT_FALSE(s.DeleteOlderThan(bg_, zoned));
  EXPECT_TRUE(s.Get(bg_, "old").error().Is(storage::ErrNotExist));
  EXPECT_TRUE(s.Get(bg_, "edge").ok());
  EXPECT_TRUE(s.Get(bg_, "new").ok());

  auto list = s.List(bg_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // List can give only the stored digests, since the tokens cannot be recovered from them.
  for (const auto& x : *list) EXPECT_EQ(x.Token.size(), 64u);

  ASSERT_FALSE(s.Delete(bg_, "edge"));
  EXPECT_FALSE(s.Get(bg_, "edge").ok());
  EXPECT_EQ(s.List(bg_)->size(), 1u);
}

// Every flag on, every credential used: the captured log shows none.
class SecretsTest : public testing::SQLStorageTest {
 protected:
  uint32_t LogFlags() const override { return 6; }
};

// Each credential travels through a successful write and lookup, and the token also through a
// refused Set and a failed Get, because error paths write log lines of their own.
TEST_F(SecretsTest, LogCarriesNoCredential) {
  const auto bg = Context::Background();
  const std::string password = "Pa55-w0rd-never-logged";
  const std::string token = "TokenNeverLoggedTokenNeverLogged";
  const std::string api_key = "ApiKeyNeverLoggedApiKeyNeverLogg";
  AccountStorage accounts(dbm_, log_);
  PasswordStorage passwords(dbm_, log_);
  SessionStorage sessions(dbm_, log_);

  vesk::Account a;
  a.set_name("secretive");
  a.set_apikey(api_key);
  auto created = accounts.Create(bg, a).value();
  const auto id = api::MustUUIDFromBytes(created.id());
  ASSERT_TRUE(accounts.GetByAPIKey(bg, api_key).has_value());
  created.set_description("changed");
  ASSERT_TRUE(accounts.Update(bg, created).ok());
  accounts.List(bg);
  passwords.Set(bg, id, password);
  ASSERT_TRUE(passwords.Verify(bg, id, password));
  ASSERT_FALSE(sessions.Set(bg, {token, T(1800000000), id}));
  ASSERT_TRUE(sessions.Get(bg, token).ok());
  ASSERT_FALSE(sessions.Set(bg, {token, T(1800000000), api::UUIDV4().value()}).ok());
  ASSERT_FALSE(sessions.Delete(bg, token));
  ASSERT_FALSE(sessions.Get(bg, token).ok());

  const std::string log = buf_->Contents();
  // Setting the variable prints the captured log, which helps to find the statement behind a
  // failure below.
  if (std::getenv("VESK_SHOW_LOG")) std::cerr << log;
  // The log is on: statements were written.
  EXPECT_NE(log.find("SQL:"), std::string::npos);
  // These checks keep the search below meaningful: in an empty log no secret would be found
  // either.
  EXPECT_NE(log.find("Bindings:"), std::string::npos);
  EXPECT_NE(log.find("SQL Query"), std::string::npos);
  // The token's digest counts as a secret too, as it is the key under which the session is stored.
  for (const std::string& secret : {password, token, api_key, SessionTokenDigest(token)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace vesk::sqlstorage
