/*
 * Checks the SQL log storage on a live PostgreSQL database: level filter and time order, reads of
 * several processes at once, exact round trips, paging and purging. Entries go in through Log, or
 * by plain SQL where many are needed, and come back through the two read calls. The multi-process
 * read is held against the single-process one, so the two must keep agreeing. Raw looks at the
 * table itself for what the read calls do not show.
 */
#include "storage/sql/log_storage.h"

#include <gtest/gtest.h>

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "storage/sql/fixture_test.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

class LogStorageTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = NewLogStorage(dbm_, log_);
  }

  vesk::LogEntry Entry(const api::UUID& process, int64_t sec, vesk::LogLevel level, const std::string& text) {
    vesk::LogEntry e;
    // A zero UUID leaves the field empty, which is stored as a NULL process.
    if (!process.IsZero()) e.set_processid(process.ToBytes());
    e.set_nodeid("n");
    e.mutable_message()->mutable_time()->set_seconds(sec);
    // 123000 nanoseconds are 123 whole microseconds, the finest step PostgreSQL keeps, so the
    // value comes back unchanged.
    e.mutable_message()->mutable_time()->set_nanos(123000);
    e.mutable_message()->set_level(level);
    e.mutable_message()->set_text(text);
    return e;
  }

  std::vector<std::string> Texts(const api::UUID& p, vesk::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : st_->GetProcessMessages(Context::Background(), p, level)) out.push_back(e.message().text());
    return out;
  }

  std::shared_ptr<LogStorage> st_;
};

TEST_F(LogStorageTest, ReadsByMinimumLevelInTimeOrder) {
  const auto p = api::UUIDV4().value();
  const auto other = api::UUIDV4().value();
  // Logged out of time order.
  st_->Log(Context::Background(), Entry(p, 1003, vesk::ERROR, "error"));
  st_->Log(Context::Background(), Entry(p, 1001, vesk::NOTICE, "notice"));
  st_->Log(Context::Background(), Entry(p, 1002, vesk::WARNING, "warning"));
  // Earlier than the messages of `p`, so it would head their lists if the process filter failed.
  st_->Log(Context::Background(), Entry(other, 1000, vesk::ERROR, "other"));
  st_->Log(Context::Background(), Entry(api::UUID(), 1000, vesk::ERROR, "none"));

  struct Case {
    vesk::LogLevel level;
    std::vector<std::string> want;
  };
  // Level 7 is not a known level and filters nothing, so it gives the same list as NOTICE.
  for (const auto& c : std::vector<Case>{{vesk::NOTICE, {"notice", "warning", "error"}},
                                         {vesk::WARNING, {"warning", "error"}},
                                         {vesk::ERROR, {"error"}},
                                         {static_cast<vesk::LogLevel>(7), {"notice", "warning", "error"}}}) {
    EXPECT_EQ(Texts(p, c.level), c.want) << c.level;
  }
  // The column holds bytes, so the text to compare with is passed as bytes too.
  EXPECT_EQ(Raw("SELECT level FROM log_entry WHERE text = $1", {sqldb::Bytes(std::string("warning"))}), "1");
  EXPECT_EQ(Raw("SELECT count(*) FROM log_entry WHERE process_id IS NULL"), "1");
}

// Several processes in one read: each one's messages as GetProcessMessages
// gives them, at every level.
TEST_F(LogStorageTest, ManyProcessesInOneRead) {
  const auto ctx = Context::Background();
  const auto p = api::UUIDV4().value(), q = api::UUIDV4().value(), silent = api::UUIDV4().value();
  // By time the order is q, p, p, q, so the rows of the two processes arrive mixed and have to be
  // sorted into their lists without losing the order.
  st_->Log(ctx, Entry(q, 1005, vesk::NOTICE, "q notice"));
  st_->Log(ctx, Entry(p, 1003, vesk::ERROR, "p error"));
  st_->Log(ctx, Entry(q, 1001, vesk::ERROR, "q error"));
  st_->Log(ctx, Entry(p, 1002, vesk::WARNING, "p warning"));
  st_->Log(ctx, Entry(api::UUIDV4().value(), 1000, vesk::ERROR, "elsewhere"));
  for (auto level : {vesk::NOTICE, vesk::WARNING, vesk::ERROR}) {
    const auto many = st_->GetProcessesMessages(ctx, {p, silent, q}, level);
    // A process without messages is missing from the map; it does not get an empty list.
    EXPECT_FALSE(many.count(silent));
    for (const auto& id : {p, q, silent}) {
      std::vector<std::string> got;
      if (auto it = many.find(id); it != many.end()) {
        for (const auto& e : it->second) got.push_back(e.message().text());
      }
      EXPECT_EQ(got, Texts(id, level)) << level;
    }
  }
  EXPECT_TRUE(st_->GetProcessesMessages(ctx, {}, vesk::NOTICE).empty());
}

TEST_F(LogStorageTest, RoundTripsBytesAndIdentifiers) {
  const auto p = api::UUIDV4().value();
  const auto actor = api::UUIDV4().value();
  // The length is given because the text has a zero byte after "line", where a plain C string
  // would end. The 33 bytes are the literal's 32 characters and its closing zero byte, so the text
  // ends in one as well.
  auto e = Entry(p, 1700000000, vesk::WARNING, std::string("back\\slash 'quote' \"dq\"\nline\0nul", 33));
  e.set_actorid(actor.ToBytes());
  st_->Log(Context::Background(), e);
  auto got = st_->GetProcessMessages(Context::Background(), p, vesk::NOTICE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message().text(), e.message().text());
  EXPECT_EQ(got[0].actorid(), actor.ToBytes());
  EXPECT_TRUE(got[0].envelopeid().empty());
  EXPECT_EQ(got[0].processid(), p.ToBytes());
  EXPECT_EQ(got[0].nodeid(), "n");
  EXPECT_EQ(got[0].message().time().seconds(), 1700000000);
  EXPECT_EQ(got[0].message().time().nanos(), 123000);
  EXPECT_EQ(got[0].message().level(), vesk::WARNING);

  auto bad = Entry(p, 1, vesk::NOTICE, "x");
  // Four bytes cannot be a UUID, which takes 16. Log must throw and, as the count below shows,
  // leave no row behind.
  bad.set_envelopeid("0123");
  EXPECT_THROW(st_->Log(Context::Background(), bad), utils::Exception);
  EXPECT_EQ(Raw("SELECT count(*) FROM log_entry"), "1");
}

TEST_F(LogStorageTest, ManyMessagesReadInPages) {
  // Up to 500 are read at once, more through a cursor page by page: both
  // sides of that bound and several pages, in time order.
  for (int n : {500, 501, 1234}) {
    // A new process per round keeps the rows of earlier rounds out of the count.
    const auto p = api::UUIDV4().value();
    auto tx = dbm_->db().Begin(Context::Background());
    ASSERT_TRUE(tx.ok());
    // Inserted in reverse time order.
    tx.value().Exec(
        "INSERT INTO log_entry (process_id, node_id, time, level, text) "
        "SELECT $1, 'n', timestamp '2020-01-01' + (3000 - g) * interval '1 second', '0', convert_to(g::text, 'UTF8') "
        "FROM generate_series(1, $2::int) g",
        p, n);
    // The storage reads in transactions of its own, which see these rows only after the commit.
    tx.value().Commit();
    auto got = st_->GetProcessMessages(Context::Background(), p, vesk::NOTICE);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    // The time falls as g rises. With 1234 rows, g = 1234 lies 1766 seconds after the start and g
    // = 1 lies 2999 seconds after it, so the highest number comes first and "1" last.
    EXPECT_EQ(got.front().message().text(), std::to_string(n));
    EXPECT_EQ(got.back().message().text(), "1");
  }
}

TEST_F(LogStorageTest, PurgeBeforeAndStat) {
  const auto p = api::UUIDV4().value();
  auto stat = st_->Stat(Context::Background());
  ASSERT_TRUE(stat.ok()) << stat.error().message();
  EXPECT_EQ(stat.value().count(), 0u);
  EXPECT_EQ(stat.value().name(), "default");
  EXPECT_EQ(stat.value().type(), vesk::control::LOG);
  EXPECT_EQ(stat.value().implementation(), "pg");

  for (int64_t s : {100, 200, 300}) {
    auto e = Entry(p, s, vesk::NOTICE, "m");
    // Entry adds 123 microseconds, which would put the message of second 200 after the purge time.
    // Only with none does it fall exactly on the bound and test that equal times stay.
    e.mutable_message()->mutable_time()->set_nanos(0);
    st_->Log(Context::Background(), e);
  }
  EXPECT_EQ(st_->PurgeBefore(Context::Background(), utils::Time::FromUnix(50)), 0);
  // A message at exactly the given time stays.
  EXPECT_EQ(st_->PurgeBefore(Context::Background(), utils::Time::FromUnix(200)), 1);
  // Of the three messages only that of second 100 is gone.
  EXPECT_EQ(st_->Stat(Context::Background()).value().count(), 2u);
  EXPECT_GT(st_->Stat(Context::Background()).value().estimatedsize(), 0u);
  EXPECT_EQ(st_->PurgeBefore(Context::Background(), utils::Time::FromUnix(1000)), 2);
  EXPECT_EQ(Raw("SELECT count(*) FROM log_entry"), "0");
}

}  // namespace
}  // namespace vesk::sqlstorage
