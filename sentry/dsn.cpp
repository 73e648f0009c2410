#include "sentry/dsn.h"

#include <charconv>

#include <fmt/format.h>

namespace vesk::sentry {

using utils::Error;

namespace {

const Error kBadURL = Error::New("sentry dsn: not a URL of the form <scheme>://<key>@<host>/<project>");

}  // namespace

utils::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return kBadURL;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") {
    return Error::New(fmt::format("sentry dsn: unsupported scheme {}", d.scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return Error::New("sentry dsn: no public key");
  }
  std::string_view user = rest.substr(0, at);
  auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return Error::New("sentry dsn: no public key");
  rest = rest.substr(at + 1);

  slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (hostport.starts_with('[')) {  // IPv6 literal
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return kBadURL;
    d.host = std::string(hostport.substr(0, close + 1));
    hostport = hostport.substr(close + 1);
  } else {
    auto c = hostport.find(':');
    d.host = std::string(hostport.substr(0, c));
    hostport = c == std::string_view::npos ? std::string_view() : hostport.substr(c);
  }
  if (d.host.empty() || d.host == "[]") return Error::New("sentry dsn: no host");
  if (!hostport.empty()) {
    if (hostport.front() != ':') return kBadURL;
    auto digits = hostport.substr(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d.port);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || d.port <= 0 ||
        d.port > 65535) {
      return Error::New("sentry dsn: invalid port");
    }
  }
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 == path.size()) return Error::New("sentry dsn: no project id");
  d.project_id = std::string(path.substr(last + 1));
  for (char c : d.project_id) {
    if (c < '0' || c > '9') return Error::New("sentry dsn: the project id is not a number");
  }
  d.path = std::string(path.substr(0, last));
  return d;
}

std::string Dsn::StoreURL() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  return url + path + "/api/" + project_id + "/store/";
}

std::string Dsn::AuthHeader() const {
  std::string h = "Sentry sentry_version=7, sentry_client=vesk/3.5.0, sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

}  // namespace vesk::sentry
