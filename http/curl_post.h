#pragma once
// One HTTP POST with libcurl, under a context: no time limit of its own,
// given up as soon as the context ends. The body is either bytes in memory
// or a reader pulled while sending (chunked). Connections are kept for the
// next post through a small pool of handles.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace vesk::http {

// Pulled by the transfer: up to n bytes into buf, 0 at the end.
using BodyReadFunc = std::function<utils::Result<size_t>(char* buf, size_t n)>;

struct CurlRequest {
  std::string url;
  // "Name: value" lines, in order.
  std::vector<std::string> headers;
  // In memory when read is empty.
  std::string bytes;
  BodyReadFunc read;
};

struct PostAnswer {
  int status = 0;
  // "503 Service Unavailable": the code and its reason phrase.
  std::string statusLine;
  std::string contentType;
  // At most the limit chosen for the status.
  std::string body;
  // The body went over its limit (the rest was not read).
  bool truncated = false;
  // The transfer failed after the status line arrived.
  utils::Error bodyErr;
};

class CurlPool;

// A post given up because its body could not be read (tests as it).
extern const utils::Error ErrBodyRead;

// Whether curl can make a request of the URL; its complaint otherwise.
utils::Error CheckURL(const std::string& url);

// Sends one post; a failure before the answer's status arrives is the
// error, its text curl's (ErrBodyRead when the body failed). body_limit gives, from the status, how many
// bytes of the answer to keep.
utils::Result<PostAnswer> Post(CurlPool& pool, const utils::Context& ctx, const CurlRequest& req,
                               const std::function<size_t(int status)>& body_limit);

// Handles (and so connections) kept between posts; safe for concurrent
// posts.
class CurlPool {
 public:
  CurlPool();
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  struct Handles;

 private:
  friend utils::Result<PostAnswer> Post(CurlPool&, const utils::Context&, const CurlRequest&,
                                        const std::function<size_t(int)>&);
  std::unique_ptr<Handles> take();
  void give(std::unique_ptr<Handles> h);

  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> free_;
};

// The standard reason phrase of a status ("Service Unavailable"); empty
// when unknown.
std::string ReasonPhrase(int status);

}  // namespace vesk::http
