#pragma once
// The static files of the web UI under "/ui": the redirect of "/ui", the
// index.html fallback for paths that name no file (the UI routes itself),
// content types, single byte ranges and If-Modified-Since. Paths are
// percent-decoded and a ".." segment is refused before anything is joined
// or looked up, so nothing outside the folder is served or even tested for
// existence.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http::cmd {

struct FileRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the raw request target: path and query
  std::string range;              // header "Range"
  std::string if_range;           // header "If-Range"
  std::string if_modified_since;  // header "If-Modified-Since"
};

// An open file, closed with its last holder.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// An answer: a status, its headers and either a body text or a part of an
// open file (length bytes from offset).
struct FileReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool head = false;  // headers only (a HEAD request)

  // The first value of a header, empty when absent.
  std::string Header(const std::string& name) const;
};

class UIFiles {
 public:
  explicit UIFiles(std::string folder);
  // The answer for a target that begins with "/ui".
  FileReply Serve(const FileRequest& req) const;

 private:
  FileReply ServeFile(const FileRequest& req, const std::string& path) const;
  std::string folder_;
};

// Percent-decoding of a path; false on a malformed escape or a decoded NUL.
bool DecodePath(const std::string& in, std::string& out);
// The type of a file by its name, else by the first bytes of it.
std::string ContentType(const std::string& path);
// RFC 7231 date of a time in seconds since the epoch, and its reading
// (the three forms HTTP allows); -1 when it does not parse.
std::string HTTPDate(int64_t epoch);
int64_t ParseHTTPDate(const std::string& text);

// A reply with a plain text body (errors of the UI and the bridge).
FileReply TextReply(unsigned status, std::string body);

}  // namespace vesk::http::cmd
