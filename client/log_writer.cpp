#include "client/log_writer.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "client/utils/json_reader.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;
using JSONReader = vesk::client::utils::JSONReader;
using JSONValueType = vesk::client::utils::JSONValueType;

const Error ErrNoProcessingContext = Error::New("no processing context");

namespace {

// A UUID text of a line: empty leaves the nil UUID.
api::UUID ReadUUID(JSONReader& r) {
  api::UUID id;
  if (r.WhatIsNext() != JSONValueType::String) {
    r.ReportError("parse uuid", "expect a string");
    return id;
  }
  std::string text = r.ReadString();
  if (text.empty() || r.Err()) return id;
  if (Error err = id.SetString(text)) {
    r.ReportError("parse uuid", err.message());
    id.SetZero();
  }
  return id;
}

vesk::LogLevel MessageLevel(logger::Level level) {
  switch (level) {
    case logger::Level::Info: return vesk::NOTICE;
    case logger::Level::Warn: return vesk::WARNING;
    default: return vesk::ERROR;
  }
}

}  // namespace

veskLogWriter::veskLogWriter(VeskLogFunc veskLog, logger::BaseLogger logger, std::shared_ptr<logger::Writer> next)
    : veskLog_(std::move(veskLog)), logger_(std::move(logger)), next_(logger::AsLevelWriter(std::move(next))) {}

Result<size_t> veskLogWriter::Write(std::string_view line) { return WriteLevel(logger::GetLogMessageLevel(line), line); }

Result<size_t> veskLogWriter::WriteLevel(logger::Level level, std::string_view line) {
  if (level <= logger::Level::Debug) return next_->WriteLevel(level, line);
  bool local = logger::hasLocalLog(line);
  if (logger::hasVeskLog(line)) {
    Error err = sendToVesk(level, line);
    if (err.Is(ErrNoProcessingContext)) {
      local = true;
    } else if (err) {
      logger_.Error().Err(err).Msg("could not send log to vesk");
    }
  }
  if (!local) return size_t{0};
  return next_->WriteLevel(level, line);
}

Error veskLogWriter::Close() {
  if (auto* c = dynamic_cast<logger::Closer*>(next_.get())) return c->Close();
  return Error();
}

Error veskLogWriter::sendToVesk(logger::Level level, std::string_view line) const {
  if (!veskLog_) return Error();
  if (level <= logger::Level::Debug) {
    return Error::New(fmt::format("log level {} too low for sending to vesk", logger::LevelText(level)));
  }
  JSONReader r(line);
  // Plain text handed to Write is no event: nothing to forward, nothing to report.
  if (r.WhatIsNext() != JSONValueType::Object) return Error();

  vesk::utils::Time time = vesk::utils::Time::Now();
  std::string text;
  api::UUID actor_id;
  api::UUID envelope_id;
  std::optional<vesk::ProcessingContext> context;
  std::vector<std::string> extra;

  r.ReadObjectCB([&](JSONReader& r, std::string_view key) {
    if (key == "time") {
      if (r.WhatIsNext() != JSONValueType::String) {
        r.ReportError("parse time", "expect a string");
        return false;
      }
      auto t = vesk::utils::ParseRFC3339(r.ReadString());
      if (!t) {
        r.ReportError("parse time", t.error().message());
        return false;
      }
      time = *t;
    } else if (key == "message") {
      text = r.ReadString();
    } else if (key == "actor_id") {
      actor_id = ReadUUID(r);
    } else if (key == "envelope-id" || key == "envelope_id") {
      envelope_id = ReadUUID(r);
    } else if (key == "processing_context") {
      vesk::ProcessingContext pc;
      r.ReadObjectCB([&](JSONReader& r, std::string_view k) {
        if (k == "process_id") {
          pc.set_processid(ReadUUID(r).ToBytes());
        } else if (k == "node_id") {
          pc.set_nodeid(r.ReadString());
        } else {
          r.Skip();
        }
        return !r.Err();
      });
      context = std::move(pc);
    } else {
      std::string entry(key);
      entry.push_back('=');
      switch (r.WhatIsNext()) {
        case JSONValueType::String: entry += r.ReadString(); break;
        case JSONValueType::Nil: r.ReadNil(); break;
        default: {
          std::string_view raw = r.SkipAndReturnBytes();
          while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' ||
                                  raw.front() == '\r')) {
            raw.remove_prefix(1);
          }
          entry.append(raw);
        }
      }
      extra.push_back(std::move(entry));
    }
    return !r.Err();
  });
  if (r.Err()) return Error::Wrap("log line is not a readable event", r.Err());

  if (!extra.empty()) {
    std::string joined;
    for (const auto& e : extra) joined.append(e).push_back(' ');
    text = joined + text;
  }
  if (!context) return ErrNoProcessingContext;
  return addLogMessage(time, *context, MessageLevel(level), std::move(text), actor_id, envelope_id);
}

Error veskLogWriter::addLogMessage(const vesk::utils::Time& time, const vesk::ProcessingContext& context,
                                   vesk::LogLevel level, std::string text, const api::UUID& actor_id,
                                   const api::UUID& envelope_id) const {
  vesk::ActorLogRequest req;
  req.set_envelopeid(envelope_id.ToBytes());
  *req.mutable_context() = context;
  auto* m = req.add_messages();
  m->mutable_time()->set_seconds(time.Unix());
  m->mutable_time()->set_nanos(time.Nanosecond());
  m->set_level(level);
  m->set_text(std::move(text));
  return veskLog_(actor_id.String(), req);
}

}  // namespace vesk::client
