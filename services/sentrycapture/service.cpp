/*
 * Turns a Process core event with status ERROR into one Sentry event. Startup subscribes
 * handleCoreEventsProcess, which fetches the process export in chunks, joins them and hands the
 * text to readExport; that builds a Report or logs why it can't, and a Report goes to the hub.
 * While building it, readExport resolves the failing actor through getActorName, which fills the
 * actorNames cache from a listing on a miss. The cache has no lock, so these calls must stay on
 * one thread.
 */
#include "services/sentrycapture/service.h"

#include <algorithm>
#include <cctype>

#include "client/api/control/services/client.h"
#include "client/api/records.h"
#include "client/api/services/client.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "sentry/hub.h"

namespace vesk::sentrycapture {

using utils::Error;

namespace {

// Serves both as the message text of last resort and as the mark in readExport that no log entry
// supplied a text.
constexpr const char* kNotAvailable = "N/A";

// Small on purpose: no jobs, and at most 10240 bytes of each envelope.
control::ProcessExportRequest ExportRequestFor(const api::UUID& id) {
  control::ProcessExportRequest r;
  // Exactly one id is asked for, and readExport rejects an export that holds any other number of
  // processes.
  r.add_processids(id.ToBytes());
  r.set_exportenvelope(true);
  r.set_exportjobs(false);
  r.set_exportlogs(true);
  r.set_exportprocesslogs(true);
  r.set_envelopesizelimit(10240);
  r.set_loglevel(vesk::NOTICE);
  r.set_exportfull(false);
  return r;
}

// Gives an empty string both for a missing value and for one that is not a text, such as a name of
// 7, so callers need only test for empty.
std::string TextAt(const nlohmann::json& e, std::initializer_list<const char*> path) {
  const nlohmann::json* v = extractVar(e, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The defaults stand in for absent or null fields: an entry without a level counts as NOTICE and
// so is never taken as the error.
struct LogLine {
  api::UUID actorID;
  vesk::LogLevel level = vesk::NOTICE;
  std::string text;
};

// The "logs" of the one exported process, in the export's order.
utils::Result<std::vector<LogLine>> ReadLogs(const nlohmann::json& e) {
  std::vector<LogLine> out;
  auto logs = e.find("logs");
  // Missing or null logs mean an empty list, not a failure; a value of the wrong type fails the
  // whole read.
  if (logs == e.end() || logs->is_null()) return out;
  if (!logs->is_array()) return Error::New("\"logs\" is not an array");
  for (const auto& entry : *logs) {
    if (!entry.is_object()) return Error::New("a log entry is not an object");
    LogLine l;
    if (auto a = entry.find("actor_id"); a != entry.end() && !a->is_null()) {
      if (!a->is_string()) return Error::New("\"actor_id\" is not a text");
      auto id = api::UUIDFromString(a->get<std::string>());
      if (!id.ok()) return Error::Wrap("\"actor_id\"", id.error());
      l.actorID = *id;
    }
    if (auto m = entry.find("message"); m != entry.end() && !m->is_null()) {
      if (!m->is_object()) return Error::New("\"message\" is not an object");
      if (auto lv = m->find("level"); lv != m->end() && !lv->is_null()) {
        if (!lv->is_string()) return Error::New("\"level\" is not a text");
        std::string name = lv->get<std::string>();
        // The enum parser matches names exactly, so "error" must become "ERROR" first. The
        // unsigned char parameter matters because toupper is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!vesk::LogLevel_Parse(name, &l.level)) {
          return Error::New("unknown log level \"" + lv->get<std::string>() + "\"");
        }
      }
      if (auto t = m->find("text"); t != m->end() && !t->is_null()) {
        if (!t->is_string()) return Error::New("\"text\" is not a text");
        l.text = t->get<std::string>();
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// The result points into value, so it is valid only while value lives unchanged. An empty path
// gives value itself.
const nlohmann::json* extractVar(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* v = &value;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// The base is initialised before o, so opts.Common is read before opts is moved from.
Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "sentrycapture", opts.Common)), o(std::move(opts)) {}

Error Service::Startup() {
  // The base must start without error before events are subscribed to; otherwise no handler is
  // registered.
  if (Error err = BaseService::Startup()) return err;
  return SubscribeProcessEvents([this](const vesk::CoreEvent& ev) { handleCoreEventsProcess(ev); });
}

void Service::handleCoreEventsProcess(const vesk::CoreEvent& ev) {
  if (ev.process().status() != vesk::Process::ERROR) return;
  // From here on each way out must call SafeTaskDone once to balance this, including the early
  // returns and the catch.
  TaskAdd();
  try {
    auto id = api::UUIDFromBytes(ev.process().id());
    if (!id.ok()) {
      Log.Error().Err(id.error()).Msg("could not export process");
      SafeTaskDone();
      return;
    }
    control::ProcessClient client;
    client.nc = Conn;
    client.PkgSubject = std::string(control::kPkgSubject);
    client.Subject = "process";
    client.Encoding = "protobuf";
    client.Timeout = std::chrono::seconds(5);
    std::string exported;
    Error err = client.ExportStream(Ctx, ExportRequestFor(*id),
                                    [&exported](const utils::Context&, const control::OctetStreamList& list) {
                                      // A chunk may end in the middle of the JSON, so the pieces
                                      // are only joined here and parsed once the stream has ended.
                                      for (const auto& c : list.chunks()) exported += c.data();
                                    });
    if (err) {
      Log.Error().Err(err).Str("process-id", id->String()).Msg("could not export process");
      SafeTaskDone();
      return;
    }
    if (auto report = readExport(exported)) {
      sentry::Event e;
      e.level = "error";
      e.message = std::move(report->message);
      e.tags = std::move(report->tags);
      e.extra = std::move(report->extra);
      if (o.Hub) o.Hub->CaptureEvent(std::move(e));
    }
  } catch (...) {
    // The exception is passed on to the task accounting instead of leaving the event callback.
    SafeTaskDone(std::current_exception());
    return;
  }
  SafeTaskDone();
}

std::optional<Report> Service::readExport(const std::string& exported) {
  nlohmann::json doc;
  std::string bad;
  try {
    doc = nlohmann::json::parse(exported);
    auto isObject = [](const nlohmann::json& e) { return e.is_object(); };
    // An empty array passes this test, since all_of is true for no elements; the size check below
    // turns it away.
    if (!doc.is_array() || !std::all_of(doc.begin(), doc.end(), isObject)) {
      bad = "not an array of objects";
    }
  } catch (const nlohmann::json::exception& e) {
    bad = e.what();
  }
  if (!bad.empty()) {
    Log.Error().Str("error", bad).Msg("process export could not be parsed as json");
    return std::nullopt;
  }
  if (doc.size() != 1) {
    Log.Error().Msgf("Expected 1 process in the export, got {}", doc.size());
    return std::nullopt;
  }
  const nlohmann::json& e = doc[0];
  auto logs = ReadLogs(e);
  if (!logs.ok()) {
    Log.Warn().Err(logs.error()).Msg("Could not read logs in the export");
    return std::nullopt;
  }

  Report r;
  const std::string emitter = TextAt(e, {"trigger", "emitter", "name"});
  r.tags["vesk.emitter"] = emitter;
  std::string text = kNotAvailable;
  // The first ERROR entry in export order gives both the actor and the text. With WARNING "hm",
  // ERROR "T", ERROR "later", the text is "T".
  for (const auto& l : *logs) {
    if (l.level != vesk::ERROR) continue;
    r.tags["vesk.actor"] = getActorName(l.actorID);
    text = l.text;
    break;
  }
  // The status reason is used only when no text was found. An ERROR entry with an empty text still
  // counts as found, and without a reason the report goes out with "N/A".
  if (text == kNotAvailable) {
    std::string reason = TextAt(e, {"state", "status_reason"});
    if (reason.empty()) {
      Log.Error().Msg("Could not extract StatusReason");
    } else {
      text = std::move(reason);
    }
  }
  const std::string name = TextAt(e, {"pipeline", "name"});
  const std::string version = TextAt(e, {"pipeline", "version"});
  if (!name.empty()) r.tags["vesk.pipeline.name"] = name;
  if (!version.empty()) r.tags["vesk.pipeline.version"] = version;

  // Text keys only in parsed JSON: every value goes as it is.
  for (const auto& [key, value] : e.items()) {
    r.extra["vesk." + (key == "id" ? std::string("process_id") : key)] = value;
  }
  // The name alone picks the form: name N, version V and text T give "[process][N-V] T", while
  // without a name emitter E gives "[process][from E] T", even if a version was tagged.
  r.message = name.empty() ? "[process][from " + emitter + "] " + text
                           : "[process][" + name + "-" + version + "] " + text;
  return r;
}

// A miss is not cached, so an id that no listing has costs a new listing on each call.
std::string Service::getActorName(const api::UUID& id) {
  if (auto it = actorNames.find(id); it != actorNames.end()) return it->second;
  refreshActorNames();
  if (auto it = actorNames.find(id); it != actorNames.end()) return it->second;
  return id.String();
}

// Names are added or overwritten but not erased, so a failed listing leaves the known ones usable.
// The listing is bounded to 5 seconds because the event handler waits for it.
void Service::refreshActorNames() {
  auto [ctx, cancel] = utils::Context::WithTimeout(Ctx, std::chrono::seconds(5));
  api::Client client(Conn);
  Error err = client.Sentinel->ListActors(ctx, [this](const utils::Context&, const vesk::ClientGetActorsReply& r) {
    for (const auto& a : r.actors()) {
      auto id = api::UUIDFromBytes(a.id());
      if (id.ok()) actorNames[*id] = a.name();
    }
  });
  cancel();
  if (err) Log.Error().Err(err).Msg("failed to refresh the actor names list");
}

}  // namespace vesk::sentrycapture
