#include "sentry/event.h"

#include <atomic>
#include <cctype>

#include <openssl/rand.h>

#include "utils/text.h"

namespace vesk::sentry {

std::string NewEventID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Identifiers need only be unique, not secret.
    static std::atomic<uint64_t> n{0};
    uint64_t v = n.fetch_add(1) ^ static_cast<uint64_t>(utils::Time::Now().UnixNanos());
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v >> ((i % 8) * 8));
  }
  return utils::HexLower(std::span<const uint8_t>(b, sizeof b));
}

bool IsSecretKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word : {"password", "passwd", "pwd", "token", "secret", "apikey", "privatekey"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool IsSecretHeader(std::string_view name) {
  for (std::string_view h : {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"}) {
    if (utils::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

void MaskJSON(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key())) {
        it.value() = kFiltered;
      } else {
        MaskJSON(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskJSON(v);
  }
}

}  // namespace

void Mask(Event& e) {
  for (auto& [name, value] : e.request.headers) {
    if (IsSecretHeader(name)) value = kFiltered;
  }
  if (!e.request.cookies.empty()) e.request.cookies = kFiltered;
  MaskJSON(e.extra);
}

nlohmann::json ToJSON(const Event& e) {
  using nlohmann::json;
  json j = json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("event_id", e.event_id);
  j["timestamp"] = e.timestamp.UTC().FormatRFC3339Nano();
  put("level", e.level);
  put("message", e.message);
  put("logger", e.logger);
  put("platform", e.platform);
  put("server_name", e.server_name);
  put("release", e.release);
  put("environment", e.environment);
  j["sdk"] = {{"name", "vesk"}, {"version", "3.5.0"}};
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (e.extra.is_object() && !e.extra.empty()) j["extra"] = e.extra;

  json user = json::object();
  if (!e.user.id.empty()) user["id"] = e.user.id;
  if (!e.user.username.empty()) user["username"] = e.user.username;
  if (!e.user.email.empty()) user["email"] = e.user.email;
  if (!e.user.ip_address.empty()) user["ip_address"] = e.user.ip_address;
  if (!user.empty()) j["user"] = user;

  const Request& r = e.request;
  json req = json::object();
  if (!r.url.empty()) req["url"] = r.url;
  if (!r.method.empty()) req["method"] = r.method;
  if (!r.query_string.empty()) req["query_string"] = r.query_string;
  if (!r.data.is_null()) req["data"] = r.data;
  if (!r.cookies.empty()) req["cookies"] = r.cookies;
  if (!r.headers.empty()) req["headers"] = r.headers;
  if (!r.env.empty()) req["env"] = r.env;
  if (!req.empty()) j["request"] = req;

  if (!e.exception.empty()) {
    json values = json::array();
    for (const auto& x : e.exception) {
      json v = json::object();
      if (!x.type.empty()) v["type"] = x.type;
      if (!x.value.empty()) v["value"] = x.value;
      if (!x.module.empty()) v["module"] = x.module;
      if (!x.thread_id.empty()) v["thread_id"] = x.thread_id;
      if (!x.stacktrace.is_null()) v["stacktrace"] = x.stacktrace;
      if (!x.mechanism.is_null()) v["mechanism"] = x.mechanism;
      values.push_back(v);
    }
    j["exception"] = {{"values", values}};
  }
  return j;
}

}  // namespace vesk::sentry
