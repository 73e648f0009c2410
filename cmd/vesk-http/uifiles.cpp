/*
 * Turns a request under "/ui" into a FileReply without sending a byte: the answer holds a status,
 * headers and either a text or an open file with the part to send. Serve splits off the query,
 * decodes the path, refuses ".." and picks a file by stat; ServeFile opens that choice and decides
 * between 200, 206, 304 and 416. The regular-file check, the size and the time are taken from the
 * opened descriptor, so they describe the file whose bytes the caller reads later. The shared
 * OpenFile keeps it open as long as the reply lives.
 */
#include "cmd/vesk-http/uifiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "http/server.h"

namespace vesk::http::cmd {

namespace {

const char* const kTextPlain = "text/plain; charset=utf-8";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The segments of a decoded path without empty and "." ones; false when
// one is "..".
bool Segments(const std::string& path, std::vector<std::string>& out) {
  size_t i = 0;
  // "<=" lets the last segment take the same way: with no '/' left, j is size() and i becomes
  // size() + 1, which ends the loop. "/sub/" gives "", "sub" and "", and just "sub" is kept.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    // The text is already decoded, so "%2e%2e" and "..%2f" are caught like a plain "..". A path
    // that would stay inside the folder, such as "/sub/..", is refused as well.
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") out.push_back(std::move(seg));
    i = j + 1;
  }
  return true;
}

FileReply ErrnoReply(int err) {
  if (err == EACCES || err == EPERM) return TextReply(403, "403 Forbidden\n");
  return TextReply(500, "500 Internal Server Error\n");
}

// Errors that mean the path names nothing. ENOTDIR is "/ui/app.js/x", a path that goes on below a
// file. Serve answers these with the fallback page, ServeFile with 404.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP; }

// A single range of a file of `size` bytes: 0 when the header asks for
// none we serve (absent, malformed, several ranges: the whole file is
// sent), 1 with offset and length set, -1 when it does not overlap.
int ParseRange(const std::string& header, uint64_t size, uint64_t& offset, uint64_t& length) {
  const std::string prefix = "bytes=";
  // An empty file has no last byte, and size - 1 below would wrap, so a range on it is ignored.
  if (header.compare(0, prefix.size(), prefix) != 0 || size == 0) return 0;
  std::string spec = header.substr(prefix.size());
  if (spec.find(',') != std::string::npos) return 0;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
  };
  spec = trim(spec);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto number = [](const std::string& s, uint64_t& v) {
    // Nineteen digits reach at most 9999999999999999999, which still fits 64 bits, so the sum
    // below cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t first = 0, last = 0;
  // A suffix range counts from the end: "bytes=-2" of 10 bytes gives length 2 and offset 8, while
  // "-20" is cut to the whole file by the min.
  if (a.empty()) {
    if (!number(b, last)) return 0;
    if (last == 0) return -1;
    length = std::min(last, size);
    offset = size - length;
    return 1;
  }
  if (!number(a, first)) return 0;
  if (first >= size) return -1;
  if (b.empty()) {
    last = size - 1;
  } else {
    // An end before the start makes the header malformed, not unsatisfiable: "5-2" gives 0 and the
    // whole file. An end past the file is clamped, so "5-100" of 10 bytes becomes 5 to 9, length
    // 5.
    if (!number(b, last) || last < first) return 0;
    last = std::min(last, size - 1);
  }
  offset = first;
  length = last - first + 1;
  return 1;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::string FileReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}

FileReply TextReply(unsigned status, std::string body) {
  FileReply r;
  r.status = status;
  r.headers = {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

// Percent-decoded; false on a malformed escape or a NUL byte.
bool DecodePath(const std::string& in, std::string& out) {
  return http::PercentDecode(in, out, false) && out.find('\0') == std::string::npos;
}

std::string ContentType(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", kTextPlain},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
  };
  // The dot counts only after the last slash, so a dot in a folder's name ("/v1.2/notes") is not
  // read as an extension.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = Lower(path.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  // By content: the first bytes, as browsers would guess them.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "application/octet-stream";
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return kTextPlain;
  std::string head(buf, static_cast<size_t>(n));
  size_t start = head.find_first_not_of(" \t\r\n\f");
  std::string lead = start == std::string::npos ? std::string() : Lower(head.substr(start, 14));
  if (lead.rfind("<!doctype html", 0) == 0 || lead.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    // One control byte other than tab, line feed, carriage return, form feed or escape marks the
    // data as binary. Bytes from 0x80 up pass, so UTF-8 text stays text.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return kTextPlain;
}

std::string HTTPDate(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The names come from tables rather than from strftime, whose %a and %b follow the process's
  // locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t ParseHTTPDate(const std::string& text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // A form counts only when it consumes the whole text; trailing characters make it fail and the
    // next form is tried. timegm reads the fields as UTC, the inverse of gmtime_r in HTTPDate.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return -1;
}

// Trailing slashes go because paths are joined as folder_ + "/" + segment; the size check keeps a
// folder of "/" from becoming empty.
UIFiles::UIFiles(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

FileReply UIFiles::Serve(const FileRequest& req) const {
  std::string path = req.target, query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  std::string rest = path.substr(std::min<size_t>(3, path.size()));
  // The bare "/ui" is redirected so that a page's relative links resolve below "/ui/"; the query
  // goes along.
  if (rest.empty()) {
    FileReply r = TextReply(301, "");
    r.headers.emplace_back("Location", query.empty() ? "/ui/" : "/ui/?" + query);
    return r;
  }
  std::string decoded;
  std::vector<std::string> segs;
  if (!DecodePath(rest, decoded) || !Segments(decoded, segs)) return TextReply(400, "invalid URL path\n");
  std::string file = folder_;
  for (const auto& s : segs) file += "/" + s;

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (!Missing(errno)) return ErrnoReply(errno);
    return ServeFile(req, folder_ + "/index.html");
  }
  if (S_ISDIR(st.st_mode)) {
    // Relative links of a folder's page need the trailing slash.
    if (decoded.back() != '/') {
      FileReply r = TextReply(301, "");
      // A relative target: seen from "/ui/sub", "sub/" resolves to "/ui/sub/".
      std::string last = segs.empty() ? std::string() : segs.back();
      r.headers.emplace_back("Location", last + "/" + (query.empty() ? "" : "?" + query));
      return r;
    }
    std::string index = file + "/index.html";
    if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ServeFile(req, index);
    return ServeFile(req, folder_ + "/index.html");
  }
  return ServeFile(req, file);
}

FileReply UIFiles::ServeFile(const FileRequest& req, const std::string& path) const {
  // O_NONBLOCK keeps open from waiting for a writer when the name is a pipe; the fstat below then
  // turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (Missing(errno)) return TextReply(404, "404 page not found\n");
    return ErrnoReply(errno);
  }
  // Owns fd from here on, so a return below closes it unless the reply has taken a share.
  auto handle = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoReply(errno);
  // Devices, pipes and sockets are no UI files (a pipe would block).
  if (!S_ISREG(st.st_mode)) return TextReply(404, "404 page not found\n");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  const std::string modified = HTTPDate(mtime);

  FileReply r;
  r.head = req.method == "HEAD";
  if (mtime > 0 && (req.method == "GET" || req.method == "HEAD") && !req.if_modified_since.empty()) {
    int64_t since = ParseHTTPDate(req.if_modified_since);
    // Both times are whole seconds, so equal ones count as unchanged. A date that does not parse
    // is -1 and is ignored. The range has not been looked at yet: an unchanged file gives 304 even
    // with a Range header.
    if (since >= 0 && mtime <= since) {
      r.status = 304;
      r.headers = {{"Last-Modified", modified}};
      return r;
    }
  }
  r.headers = {{"Content-Type", ContentType(path)}, {"Accept-Ranges", "bytes"}, {"Last-Modified", modified}};
  r.file = handle;
  r.offset = 0;
  r.length = size;
  // Dropped below when If-Range is given and is not exactly this mtime; text that is no date
  // parses to -1 and drops it too.
  std::string range = req.range;
  // A range of another version of the file is not what the caller wants.
  if (!req.if_range.empty() && ParseHTTPDate(req.if_range) != mtime) range.clear();
  uint64_t off = 0, len = 0;
  switch (ParseRange(range, size, off, len)) {
    case 1:
      r.status = 206;
      r.offset = off;
      r.length = len;
      // Content-Range names the last byte inclusively: offset 7 and length 3 of 10 bytes give
      // "bytes 7-9/10".
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) +
                                                  "/" + std::to_string(size));
      break;
    case -1: {
      FileReply bad = TextReply(416, "invalid range: failed to overlap\n");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    default:
      r.status = 200;
  }
  return r;
}

}  // namespace vesk::http::cmd
