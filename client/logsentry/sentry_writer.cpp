/*
 * Reports log lines to a Sentry hub on their way to the next writer. WriteLevel offers lines of
 * Warn or above to the hub together with a callback that parses the JSON line into an event, then
 * passes the line on unchanged. Write first reads the level from the line's bytes. A line that
 * cannot become an event yields no event but is still logged, and Close flushes the hub before it
 * closes the next writer.
 */
#include "client/logsentry/sentry_writer.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "client/logger/logger.h"

namespace vesk::logsentry {

using logger::Level;
using ojson = nlohmann::ordered_json;

namespace {

// Distance from the start of the marker to the first letter of the level.
constexpr size_t levelMarkerLen = logger::levelMarker.size();

// A line that is an object but not of the expected shape.
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result refers into v, so v must outlive it. A wrong type throws, and buildEvent then drops
// the whole event, not just this member; what names the member in the printed reason.
const std::string& Text(const ojson& v, std::string_view what) {
  if (!v.is_string()) throw BuildError(std::string(what) + ": expected a string, got " + v.type_name());
  return v.get_ref<const std::string&>();
}

// Members absent or null leave the field as it is, as a decoder into a
// record does.
void ReadText(const ojson& obj, const char* key, std::string& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = Text(*it, std::string(what) + "." + key);
}

void ReadTextMap(const ojson& obj, const char* key, std::map<std::string, std::string>& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  std::string name = std::string(what) + "." + key;
  if (!it->is_object()) throw BuildError(name + ": expected an object, got " + it->type_name());
  for (auto m = it->begin(); m != it->end(); ++m) out[m.key()] = Text(m.value(), name + "." + m.key());
}

void ReadObject(const ojson& obj, const char* key, nlohmann::json& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_object()) {
    throw BuildError(std::string(what) + "." + key + ": expected an object, got " + it->type_name());
  }
  // Converts from the ordered JSON type to the default one, which sorts its keys, so member order
  // is lost here.
  out = nlohmann::json(*it);
}

sentry::Request ReadRequest(const ojson& v) {
  if (!v.is_object()) throw BuildError(std::string("request: expected an object, got ") + v.type_name());
  sentry::Request r;
  ReadText(v, "url", r.url, "request");
  ReadText(v, "method", r.method, "request");
  ReadText(v, "query_string", r.query_string, "request");
  // The request body may be any JSON value, so unlike its neighbors it has no type check.
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) r.data = nlohmann::json(*it);
  ReadText(v, "cookies", r.cookies, "request");
  ReadTextMap(v, "headers", r.headers, "request");
  ReadTextMap(v, "env", r.env, "request");
  return r;
}

sentry::Exception ReadException(const ojson& v) {
  if (!v.is_object()) throw BuildError(std::string("exception: expected an object, got ") + v.type_name());
  sentry::Exception x;
  ReadText(v, "type", x.type, "exception");
  ReadText(v, "value", x.value, "exception");
  ReadText(v, "module", x.module, "exception");
  if (auto it = v.find("thread_id"); it != v.end() && !it->is_null()) {
    // The event keeps thread ids as text, so the number 7 becomes "7"; anything else that is not a
    // string throws.
    if (it->is_number_unsigned() || it->is_number_integer()) {
      x.thread_id = it->dump();
    } else {
      x.thread_id = Text(*it, "exception.thread_id");
    }
  }
  ReadObject(v, "stacktrace", x.stacktrace, "exception");
  ReadObject(v, "mechanism", x.mechanism, "exception");
  return x;
}

// Writes straight to the descriptor and not through the logger, so a failed build cannot create
// another log line that would come back here. The write result is dropped.
void PrintBuildError(std::string_view reason) {
  std::string line = "Error building sentry obj ";
  line.append(reason);
  line.push_back('\n');
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

// Looks only at the first letter after the first marker, without parsing. A missing marker, a line
// ending at the marker or an unknown letter gives Warn, which is still high enough for WriteLevel
// to offer the line to the hub.
Level getLevel(std::string_view line) {
  size_t at = line.find(logger::levelMarker);
  if (at == std::string_view::npos || at + levelMarkerLen >= line.size()) return Level::Warn;
  switch (line[at + levelMarkerLen]) {
    case 'd': return Level::Debug;
    case 'e': return Level::Error;
    case 'f': return Level::Fatal;
    case 'i': return Level::Info;
    case 'p': return Level::Panic;
    case 't': return Level::Trace;
    case 'w': return Level::Warn;
    default: return Level::Warn;
  }
}

// Lines that do not start with an object are skipped silently. Those that do but cannot be read,
// or have a member of the wrong type, print a reason and also give no event.
std::optional<sentry::Event> buildEvent(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;

  std::string_view text = line.substr(first);
  size_t last = text.find_last_not_of(" \t\r\n");
  ojson obj = ojson::parse(text.substr(0, last + 1), nullptr, false);
  // The strict parse, told not to throw, also rejects text after the object. For {"a":1} tail the
  // second attempt still yields {"a":1}; if that throws too, the line is given up.
  if (obj.is_discarded()) {
    try {
      // Reads the first value only, as a stream decoder does: what
      // follows the object is not looked at.
      std::istringstream in{std::string(text)};
      in >> obj;
    } catch (const std::exception& e) {
      PrintBuildError(e.what());
      return std::nullopt;
    }
  }

  sentry::Event ev;
  bool have_request = false;
  try {
    // Members come in line order, but the message wins either way: a later "message" overwrites
    // text taken from "error", and "error" fills the message only while it is empty. The error
    // text is kept in extra in both cases.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      const ojson& v = it.value();
      if (key == "message") {
        ev.message = Text(v, "message");
      } else if (key == "error") {
        const std::string& err = Text(v, "error");
        if (ev.message.empty()) ev.message = err;
        ev.extra["error"] = err;
      } else if (key == "level") {
        const std::string& level = Text(v, "level");
        // Sentry's name for this level is "warning"; other level texts pass unchanged.
        ev.level = level == "warn" ? "warning" : level;
      } else if (key == "user") {
        if (!v.is_object()) throw BuildError(std::string("user: expected an object, got ") + v.type_name());
        for (auto m = v.begin(); m != v.end(); ++m) {
          if (m.key() == "id") {
            ev.user.id = Text(m.value(), "user.id");
          } else {
            // Only the id goes into the user record; a member "name" is kept as "user.name" in
            // extra.
            ev.extra["user." + m.key()] = nlohmann::json(m.value());
          }
        }
      } else if (key == "request") {
        ev.request = ReadRequest(v);
        have_request = true;
      } else if (key == "exception") {
        ev.exception = {ReadException(v)};
      } else {
        ev.extra[key] = nlohmann::json(v);
      }
    }
  } catch (const std::exception& e) {
    PrintBuildError(e.what());
    return std::nullopt;
  }

  // Runs after the loop because it needs members from anywhere in the line. Tag "pets", id "list"
  // and message "failed" give "pets/list: failed"; without a text tag it begins with "/list". An
  // operation id takes precedence over the request, which would give "GET /pets: failed".
  if (auto op = ev.extra.find("api-operation-id"); op != ev.extra.end()) {
    std::string tag;
    if (auto t = ev.extra.find("api-tag"); t != ev.extra.end() && t->is_string()) tag = t->get<std::string>();
    // An identifier that is not a text shows as its JSON form.
    std::string id = op->is_string() ? op->get<std::string>() : op->dump();
    ev.message = tag + "/" + id + ": " + ev.message;
  } else if (have_request && !ev.request.method.empty()) {
    ev.message = ev.request.method + " " + ev.request.url + ": " + ev.message;
  }
  return ev;
}

SentryWriter::SentryWriter(std::shared_ptr<const sentry::Hub> hub, std::shared_ptr<logger::Writer> next)
    : hub_(std::move(hub)), next_(logger::AsLevelWriter(std::move(next))) {}

utils::Result<size_t> SentryWriter::WriteLevel(Level level, std::string_view line) {
  // NoLevel is 6 and so passes this test as well. A null hub turns reporting off and leaves plain
  // forwarding.
  if (static_cast<int>(level) >= static_cast<int>(Level::Warn) && hub_) {
    try {
      // Built only when the sender has room: a full queue (an endpoint
      // that hangs) must not make every warning line parse for nothing.
      hub_->CaptureEvent([&] { return buildEvent(line); });
    } catch (...) {
      // Reporting never gets in the way of the log itself.
    }
  }
  // The result is the next writer's alone, so callers do not see whether reporting worked.
  return next_->WriteLevel(level, line);
}

// For callers that give no level; it is recovered from the line itself.
utils::Result<size_t> SentryWriter::Write(std::string_view line) { return WriteLevel(getLevel(line), line); }

utils::Error SentryWriter::Close() {
  // Flushing comes first, with a limit of one second, so that queued events get a chance to leave
  // before the output closes, as on a fatal line.
  if (hub_) hub_->Flush(std::chrono::seconds(1));
  // A plain next writer sits inside levelWriterAdapter, which passes Close on to it.
  if (auto* c = dynamic_cast<logger::Closer*>(next_.get())) return c->Close();
  return {};
}

std::function<std::shared_ptr<logger::Writer>(std::shared_ptr<logger::Writer>)> GetSentryOutputMiddleware(
    std::shared_ptr<const sentry::Hub> hub) {
  // The function keeps its own share of the hub and copies it into each writer, so it can be
  // called more than once.
  return [hub = std::move(hub)](std::shared_ptr<logger::Writer> next) -> std::shared_ptr<logger::Writer> {
    return std::make_shared<SentryWriter>(hub, std::move(next));
  };
}

}  // namespace vesk::logsentry
