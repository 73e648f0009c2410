#pragma once
// The statement log into the structured logger: message-only lines with the
// logger's own fields (the daemon passes a sub-logger per pool, e.g. with
// "component" "sql" and "dbname").
//
//   auto sink = std::make_shared<sqldb::LoggerSink>(poolLogger);
//   auto db = sqldb::NewDB("postgres", dsn, max, flags, sink);
#include <string_view>

#include "client/logger/logger.h"
#include "storage/sql/db/query_logger.h"

namespace vesk::sqldb {

class LoggerSink : public LogSink {
 public:
  explicit LoggerSink(logger::BaseLogger log) : log_(std::move(log)) {}
  bool Enabled(Level level) const override;
  // Fatal and panic lines keep the logger's endings: the process ends with
  // status 1, or logger::PanicError carries the message.
  void Write(Level level, std::string_view message) override;
  void Close() override;

 private:
  logger::BaseLogger log_;
};

}  // namespace vesk::sqldb
