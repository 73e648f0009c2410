/*
 * Runs real statements against a Postgres test database and inspects the JSON lines that reach an
 * in-memory writer. One pool logs at debug level and a second one shares the same writer but
 * starts at info, so the two halves differ only in what the logger lets through.
 */
#include "storage/sql/db/logger_sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/sql/db/db.h"
#include "testutils/pg/pg.h"

namespace vesk::sqldb {
namespace {

class Lines : public logger::Writer {
 public:
  utils::Result<size_t> Write(std::string_view line) override {
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> lines;
};

class LoggerSinkTest : public testutils::PgTest {};

TEST_F(LoggerSinkTest, StatementLinesCarryTheLoggerFields) {
  auto out = std::make_shared<Lines>();
  auto pool_log = logger::BaseLogger(out).With().Str("component", "sql").Str("dbname", "default").Logger();
  auto db = NewDB("postgres", Dsn(), 1, kLogSQL | kLogBindings, std::make_shared<LoggerSink>(pool_log));
  ASSERT_TRUE(db.ok());
  db.value()->Exec(utils::Context::Background(), "SELECT $1::text", Secret("pw"));
  // One Exec gives two lines because both flags are set: the statement first, then its bindings.
  ASSERT_EQ(out->lines.size(), 2u);
  auto first = nlohmann::json::parse(out->lines[0]);
  EXPECT_EQ(first["level"], "debug");
  EXPECT_EQ(first["component"], "sql");
  EXPECT_EQ(first["dbname"], "default");
  EXPECT_EQ(first["message"], "SQL: SELECT $1::text\n");
  EXPECT_EQ(nlohmann::json::parse(out->lines[1])["message"], "Bindings: [[redacted]]\n");

  // At info level the statement log writes nothing.
  out->lines.clear();
  // The derived logger still writes to out, so the lines of the first pool had to be cleared for
  // the final check to mean anything.
  auto quiet = NewDB("postgres", Dsn(), 1, kLogSQL | kLogBindings,
                     std::make_shared<LoggerSink>(pool_log.WithMinLevel(logger::Level::Info)));
  ASSERT_TRUE(quiet.ok());
  quiet.value()->Exec(utils::Context::Background(), "SELECT 1");
  EXPECT_TRUE(out->lines.empty());
}

}  // namespace
}  // namespace vesk::sqldb
