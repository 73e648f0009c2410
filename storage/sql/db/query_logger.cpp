/*
 * Builds the text of log lines and carries out the steps that end a fatal or panic call. The
 * header's templates turn operands into LogArg arrays and pass them here.
 */
#include "storage/sql/db/query_logger.h"

#include <cstdlib>

#include "utils/error.h"

namespace vesk::sqldb {
namespace detail {

std::string PrintForm(const LogArg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Operands "n=", 3 and 4 give "n=3 4": only the last two are both non-strings.
    if (i > 0 && !args[i - 1].is_string && !args[i].is_string) out += ' ';
    out += args[i].text;
  }
  return out;
}

std::string LineForm(const LogArg* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += args[i].text;
  }
  out += '\n';
  return out;
}

}  // namespace detail

void QueryBuilderLogger::LogStatement(std::string_view sql, const std::string& bindings) const {
  if (flags_ & kLogSQL) Println("SQL:", sql);
  if (flags_ & kLogBindings) Println("Bindings:", bindings);
}

void QueryBuilderLogger::FatalExit(const std::string& msg, bool write) const {
  // `write` is true only if Enabled found a sink, so no null test is needed here.
  if (write) sink_->Write(Level::kFatal, msg);
  if (sink_) sink_->Close();
  std::exit(1);
}

void QueryBuilderLogger::PanicRaise(const std::string& msg, bool write) const {
  if (write) sink_->Write(Level::kPanic, msg);
  throw utils::Exception(msg);
}

}  // namespace vesk::sqldb
