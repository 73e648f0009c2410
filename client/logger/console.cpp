/*
 * Renders a JSON log line as a clock time, a level tag, the message and the remaining members as
 * key=value, then writes it to the wrapped output. Render collects the members first and builds
 * text only once the whole object has parsed, so they may come in any order. Input that does not
 * parse is passed on unchanged.
 */
#include "client/logger/console.h"

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::logger {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kGray = "\x1b[90m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kBoldRed = "\x1b[1;31m";

struct LevelLook {
  const char* tag;
  const char* color;
};

// An unknown or missing level gets an empty colour, which paint leaves uncoloured.
LevelLook LookOf(std::string_view level) {
  if (level == "trace") return {"TRC", "\x1b[35m"};
  if (level == "debug") return {"DBG", "\x1b[33m"};
  if (level == "info") return {"INF", "\x1b[32m"};
  if (level == "warn") return {"WRN", kRed};
  if (level == "error") return {"ERR", kBoldRed};
  if (level == "fatal") return {"FTL", kBoldRed};
  if (level == "panic") return {"PNC", kBoldRed};
  return {"???", ""};
}

// A string value is shown bare unless it needs quoting to stay readable.
std::string ShowString(std::string_view s) {
  bool plain = !s.empty();
  // unsigned char keeps UTF-8 bytes above 0x7F from comparing as negative and forcing quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(s) : vesk::utils::Quote(s);
}

// Cuts eight characters from offset 11 of the RFC 3339 text: 2024-01-02T03:04:05Z gives 03:04:05.
// A missing or unreadable time shows the current local time instead.
std::string Clock(std::string_view rfc3339) {
  if (!rfc3339.empty()) {
    auto t = vesk::utils::ParseRFC3339(rfc3339);
    if (t.ok()) return t->FormatRFC3339().substr(11, 8);
  }
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string ConsoleWriter::Render(std::string_view line) const {
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  client::utils::JSONReader r(body);
  if (r.WhatIsNext() != client::utils::JSONValueType::Object) return std::string(line);

  std::string level, message, time;
  std::vector<std::pair<std::string, std::string>> fields;
  r.ReadObjectCB([&](client::utils::JSONReader& rr, std::string_view key) {
    // Each branch below must consume the value so that the reader stands at the next member. A
    // level, message or time that is not a string is shown as an ordinary field.
    bool is_string = rr.WhatIsNext() == client::utils::JSONValueType::String;
    if (key == "level" && is_string) {
      level = rr.ReadString();
    } else if (key == "message" && is_string) {
      message = rr.ReadString();
    } else if (key == "time" && is_string) {
      time = rr.ReadString();
    } else if (is_string) {
      fields.emplace_back(std::string(key), ShowString(rr.ReadString()));
    } else {
      fields.emplace_back(std::string(key), std::string(vesk::utils::TrimSpace(rr.SkipAndReturnBytes())));
    }
    return true;
  });
  if (r.Err() || !r.AtEnd()) return std::string(line);

  auto paint = [&](std::string_view text, const char* color) {
    if (!colors_ || *color == 0) return std::string(text);
    return std::string(color) + std::string(text) + kReset;
  };
  LevelLook look = LookOf(level);
  std::string out = paint(Clock(time), kGray);
  out += ' ';
  out += paint(look.tag, look.color);
  if (!message.empty()) {
    out += ' ';
    out += message;
  }
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += paint(k + "=", kCyan);
    out += (k == "error") ? paint(v, kRed) : v;
  }
  out += '\n';
  return out;
}

vesk::utils::Result<size_t> ConsoleWriter::Write(std::string_view line) {
  auto r = out_->Write(Render(line));
  if (!r.ok()) return r.error();
  // The caller's own byte count, since the rendering may differ in length.
  return line.size();
}

vesk::utils::Error ConsoleWriter::Close() {
  // An output that does not implement Closer is left alone, and that is no error.
  if (auto* c = dynamic_cast<Closer*>(out_.get())) return c->Close();
  return {};
}

}  // namespace vesk::logger
