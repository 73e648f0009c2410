#pragma once
// The bus log writer: while a client is connected, every line of level
// info or above that carries a "processing_context" is also sent to the
// daemon (Director Log), so that it lands in the log of that process. The
// markers "vesk-log": false and "local-log": false keep a line off the bus
// or off the local output; a line that cannot go to the bus is always kept
// locally, and a sending failure is reported as one local error line.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::client {

// "no processing context": the line belongs to no job.
extern const vesk::utils::Error ErrNoProcessingContext;

// Sends one actor log request (the actor ID's 36-character text).
using VeskLogFunc = std::function<vesk::utils::Error(const std::string& actor_id, const vesk::ActorLogRequest&)>;

// The sending function of a client: Log of the Director stub that
// current() gives at the time of each line, so that loggers made before a
// reconnection still reach the daemon; ErrNotConnected while it gives none.
VeskLogFunc CurrentDirectorLog(std::function<std::shared_ptr<api::Client>()> current);

class veskLogWriter final : public logger::LevelWriter, public logger::Closer {
 public:
  // logger reports sending failures and must not write through this writer
  // (a report would loop back); next is the local output.
  veskLogWriter(VeskLogFunc veskLog, logger::BaseLogger logger, std::shared_ptr<logger::Writer> next);

  // Trace and debug lines go to next only. Others are forwarded unless
  // marked "vesk-log": false, then written to next unless they were
  // forwarded and marked "local-log": false. A forwarding failure never
  // fails the write.
  vesk::utils::Result<size_t> WriteLevel(logger::Level level, std::string_view line) override;
  // The level is read from the line (warn when it has none).
  vesk::utils::Result<size_t> Write(std::string_view line) override;
  // Closes the local output when it can be closed (a fatal line).
  vesk::utils::Error Close() override;

 private:
  // ErrNoProcessingContext for a line without one; no error for a line
  // that is not a JSON object.
  vesk::utils::Error sendToVesk(logger::Level level, std::string_view line) const;
  vesk::utils::Error addLogMessage(const vesk::utils::Time& time, const vesk::ProcessingContext& context,
                                   vesk::LogLevel level, std::string text, const api::UUID& actor_id,
                                   const api::UUID& envelope_id) const;

  VeskLogFunc veskLog_;
  logger::BaseLogger logger_;
  std::shared_ptr<logger::LevelWriter> next_;
};

}  // namespace vesk::client
