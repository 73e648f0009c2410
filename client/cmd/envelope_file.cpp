// Envelope files of emit and request: one envelope in its JSON form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/api/json_forms.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/cmd/cmd.h"
#include "client/envelope/json.h"
#include "client/envelope/message.h"
#include "client/utils/decode_json.h"

namespace vesk::client::cmd {

namespace {

using vesk::utils::Error;

// A random version-4 UUID; without a working random source nothing can go on.
api::UUID mustUUIDV4() {
  auto id = api::UUIDV4();
  if (!id.ok()) {
    std::cerr << "vesk-client: " << id.error().message() << "\n";
    std::exit(1);
  }
  return id.value();
}

// The ID of a bytes field; the nil UUID (or none) gives a random one.
vesk::utils::Result<api::UUID> IDOrRandom(const std::string& bytes) {
  api::UUID id;
  if (Error err = id.Unmarshal(bytes)) return err;
  if (id.IsZero()) return mustUUIDV4();
  return id;
}

Error SysError(const std::string& op, const std::string& path, int errnum) {
  return Error::New(op + " " + path + ": " + std::strerror(errnum));
}

constexpr const char* kExample = R"({"events": [{"type": "t", "encoding": "text", "items": ["x"]}]})";

bool KnownKey(const std::string& key, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (key == n) return true;
  }
  return false;
}

// What the decoder would refuse in its own terms, or the broker only once
// sent, said in the words of the file: empty, not an object, an unknown
// key, no events.
Error CheckEnvelopeText(const std::string& text) {
  const std::string form = std::string("; an envelope file holds one JSON object such as ") + kExample;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error::New("the envelope input is empty" + form);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's text names the line and column.
    std::string what = e.what();
    if (auto at = what.find("parse error"); at != std::string::npos) what = what.substr(at);
    return Error::New("the envelope input is not JSON (" + what + ")" + form);
  }
  if (!j.is_object()) return Error::New("the envelope input is not a JSON object" + form);
  for (const auto& [key, v] : j.items()) {
    if (!KnownKey(key, {"id", "ID", "Id", "events", "Events", "last", "Last", "event_ids", "EventIDs"})) {
      return Error::New("unknown key \"" + key + "\" in the envelope: it knows \"id\" and \"events\"" + form);
    }
  }
  const nlohmann::json* events = nullptr;
  for (const char* k : {"events", "Events"}) {
    if (j.contains(k)) events = &j[k];
  }
  if (events == nullptr || events->is_null() || (events->is_array() && events->empty())) {
    return Error::New("the envelope has no events: \"events\" lists at least one" + form);
  }
  if (!events->is_array()) return Error::New("\"events\" of the envelope is not a list" + form);
  for (size_t i = 0; i < events->size(); ++i) {
    const nlohmann::json& ev = (*events)[i];
    const std::string which = "event " + std::to_string(i + 1) + " of the envelope";
    if (!ev.is_object()) return Error::New(which + " is not a JSON object" + form);
    for (const auto& [key, v] : ev.items()) {
      if (!KnownKey(key, {"id", "ID", "Id", "type", "Type", "encoding", "Encoding", "items", "Items", "index", "Index",
                          "itemCount", "ItemCount", "item_count", "checksum", "Checksum"})) {
        return Error::New("unknown key \"" + key + "\" in " + which +
                          ": an event knows \"id\", \"type\", \"encoding\" and \"items\"" + form);
      }
    }
    const bool typed = (ev.contains("type") && ev["type"].is_string() && !ev["type"].get<std::string>().empty()) ||
                       (ev.contains("Type") && ev["Type"].is_string() && !ev["Type"].get<std::string>().empty());
    if (!typed) return Error::New(which + " has no \"type\"" + form);
  }
  return {};
}

}  // namespace

vesk::utils::Result<envelope::EnvelopePtr> loadEnvelope(const std::string& path) {
  vesk::Envelope record;
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Error::New("could not read the standard input");
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SysError("open", path, errno);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return SysError("read", path, errno);
  }
  if (Error err = CheckEnvelopeText(text)) return err;
  std::istringstream in(text);
  if (Error err = client::utils::DecodeJSON(in, &record)) return err;

  auto envID = IDOrRandom(record.id());
  if (!envID.ok()) return envID.error();
  auto env = std::make_shared<envelope::Builder>(envID.value());
  for (const auto& ev : record.events()) {
    // A nil event ID cannot be sent (its checksum would not match), so it
    // counts as none.
    auto id = IDOrRandom(ev.id());
    if (!id.ok()) return id.error();
    auto w = envelope::NewMessageWriterWithID(ev.type(), id.value());
    if (ev.items_size() == 1) {
      // Write cuts a large item into chunks.
      if (auto n = w->Write(ev.items(0)); !n.ok()) return n.error();
    } else {
      for (const auto& item : ev.items()) {
        if (Error e = w->WriteChunk(item)) return e;
      }
    }
    if (Error e = w->Close()) return e;
    if (Error e = env->Add(w)) return e;
  }
  if (Error e = env->Close()) return e;
  return envelope::EnvelopePtr(env);
}

Error saveEnvelope(const vesk::utils::Context& ctx, const envelope::EnvelopePtr& env, const std::string& path,
                   bool indent) {
  int fd = STDOUT_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open", path, errno);
  }
  Error err;
  auto whole = envelope::CompleteWithContext(ctx, env);
  if (!whole.ok()) {
    err = whole.error();
  } else {
    client::utils::JSONStream s(indent ? 2 : 0);
    err = envelope::JSONMarshalToStream(api::DefaultAcceptEncodings(), *whole.value(), s);
    if (!err) {
      std::string out = s.TakeBuffer();
      out.push_back('\n');
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = SysError("write", path, errno);
          break;
        }
        off += static_cast<size_t>(n);
      }
    }
  }
  if (path != "-" && ::close(fd) != 0) {
    Error closeErr = SysError("close", path, errno);
    if (!err) return closeErr;
    return Error::WithCause(err.message() + " - could not close file: " + closeErr.message(), err);
  }
  return err;
}

}  // namespace vesk::client::cmd
