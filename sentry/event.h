#pragma once
// A Sentry event as the store endpoint takes it, and the masking of
// credentials that every event gets before it leaves the process.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/time.h"

namespace vesk::sentry {

struct User {
  std::string id{};
  std::string username{};
  std::string email{};
  std::string ip_address{};
};

struct Request {
  std::string url{};
  std::string method{};
  std::string query_string{};
  nlohmann::json data{};  // null: absent
  std::string cookies{};
  std::map<std::string, std::string> headers{};
  std::map<std::string, std::string> env{};
};

struct Exception {
  std::string type{};
  std::string value{};
  std::string module{};
  std::string thread_id{};
  nlohmann::json stacktrace{};  // null: absent
  nlohmann::json mechanism{};   // null: absent
};

struct Event {
  std::string event_id{};  // 32 lower-case hex digits; made when empty
  utils::Time timestamp{};  // now when zero
  std::string level{};      // "debug", "info", "warning", "error", "fatal"
  std::string message{};
  std::string logger{};
  std::string platform = "native";
  std::string server_name{};
  std::string release{};
  std::string environment{};
  std::map<std::string, std::string> tags{};
  nlohmann::json extra = nlohmann::json::object();
  User user{};
  Request request{};
  std::vector<Exception> exception{};
};

// A new random event identifier.
std::string NewEventID();

inline constexpr const char* kFiltered = "[Filtered]";

// Replaces the values of the headers Authorization, Proxy-Authorization,
// Cookie, Set-Cookie and X-Api-Key, the cookies, and every extra value
// (at any depth) whose key looks like a password, token, secret or API key.
void Mask(Event& e);
// True for keys such as "password", "db_passwd", "accessToken", "client-secret", "api_key".
bool IsSecretKey(std::string_view key);

// The store protocol's JSON of the event; empty parts are left out.
nlohmann::json ToJSON(const Event& e);

}  // namespace vesk::sentry
