/*
 * Sends one HTTP POST through a pair of libcurl handles and turns what comes back into a
 * PostAnswer. Post takes a pair from the pool, points curl's callbacks at a Transfer on its own
 * stack, and loops until the transfer finishes, fails or the context ends. The callbacks fill that
 * Transfer while curl_multi_perform runs. The context's done-callback touches the loop only
 * through a locked Waker, which must be detached before the handles go back to the pool. What the
 * callbacks recorded then decides between an error, a full answer and a partial one.
 */
#include "http/curl_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "utils/text.h"

namespace vesk::http {

const utils::Error ErrBodyRead = utils::Error::New("body read failure");

namespace {

using utils::Error;
using utils::Result;

// Bytes of an answer body taken in at most, whatever is kept: past this
// the transfer is cut rather than drained.
constexpr size_t kDrainLimit = 262144;

// Runs once per process however many pools are made; curl's global set-up has to come before the
// first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state shared with the context's done-callback: the multi handle to
// wake while a post runs, none once it has returned.
struct Waker {
  // Held across the wake-up call too, so Post cannot hand the multi handle on while a callback is
  // still using it.
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Transfer {
  const CurlRequest* req = nullptr;
  const std::function<size_t(int)>* limitFn = nullptr;
  PostAnswer answer;
  bool gotStatus = false;
  bool limitSet = false;
  size_t limit = 0;
  size_t received = 0;
  // Set before OnWrite returns 0, so that Post can tell the resulting CURLE_WRITE_ERROR from a
  // failure of the transfer.
  bool cutByUs = false;
  Error readErr;
};

// Called once per header line. "HTTP/1.1 503 Service Unavailable" gives status 503 and the line
// "503 Service Unavailable"; "HTTP/2 200" carries no phrase, so ReasonPhrase completes it to "200
// OK". Exceptions must not cross curl's C frames, so they become a return of 0, which makes curl
// abort.
size_t OnHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  try {
    std::string_view line(buf, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx one): start over.
      t->gotStatus = true;
      t->answer.contentType.clear();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      int code = 0;
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
      t->answer.status = code;
      std::string_view reason;
      if (rest.size() > 4) reason = utils::TrimSpace(rest.substr(4));
      std::string phrase = reason.empty() ? ReasonPhrase(code) : std::string(reason);
      t->answer.statusLine = std::to_string(code) + (phrase.empty() ? "" : " " + phrase);
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && utils::EqualFoldASCII(line.substr(0, colon), "content-type")) {
      t->answer.contentType = std::string(utils::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t OnWrite(char* buf, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  try {
    // The limit depends on the status, which is known by the first body chunk; it is asked for
    // once and then kept.
    if (!t->limitSet) {
      t->limit = (*t->limitFn)(t->answer.status);
      t->limitSet = true;
    }
    if (t->answer.body.size() < t->limit) {
      // With a limit of 10 and 7 bytes held, a chunk of 5 has room for 3: those are kept and the
      // answer is marked truncated. A body of exactly 10 is not.
      size_t room = t->limit - t->answer.body.size();
      t->answer.body.append(buf, std::min(room, n));
      if (n > room) t->answer.truncated = true;
    } else if (n > 0 && t->limit != 0) {
      t->answer.truncated = true;
    }
    t->received += n;
    // A limit of 0 keeps nothing and never marks the answer truncated, so there it is kDrainLimit
    // that ends the transfer.
    if (t->answer.truncated || t->received > std::max(t->limit, kDrainLimit)) {
      t->cutByUs = true;
      return 0;  // enough: the transfer stops here
    }
    return n;
  } catch (...) {
    t->cutByUs = true;
    return 0;
  }
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    auto r = t->req->read(buf, size * nitems);
    if (!r.ok()) {
      // Curl only learns that the read was aborted; the reader's own error is kept here for Post
      // to report.
      t->readErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  } catch (...) {
    t->readErr = utils::ErrorFromException(std::current_exception());
    return CURL_READFUNC_ABORT;
  }
}

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  bool Add(const std::string& s) {
    // On failure curl returns null and leaves the old list intact, so l is replaced only after the
    // check and the destructor still frees everything.
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (n == nullptr) return false;
    l = n;
    return true;
  }
};

}  // namespace

// The two stay paired because open connections are cached in the multi handle, not in the easy
// one.
struct CurlPool::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

CurlPool::CurlPool() { GlobalInit(); }
// Defined here because destroying free_ needs the complete Handles type, which the header only
// declares.
CurlPool::~CurlPool() = default;

std::unique_ptr<CurlPool::Handles> CurlPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      // The pair returned last goes out first.
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handles>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  // If only one handle was made, the destructor of h frees it.
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void CurlPool::give(std::unique_ptr<Handles> h) {
  std::lock_guard lk(mu_);
  // At most 8 idle pairs are kept; a further one is destroyed with h. This does not bound how many
  // posts run at once, as take() makes a new pair when none is free.
  if (free_.size() < 8) free_.push_back(std::move(h));
}

Result<PostAnswer> Post(CurlPool& pool, const utils::Context& ctx, const CurlRequest& req,
                        const std::function<size_t(int)>& body_limit) {
  if (Error err = ctx.Err()) return err;
  auto h = pool.take();
  if (!h) return Error::New("could not make an HTTP handle");
  CURL* easy = h->easy;
  // Drops the options of the previous post, whose pointers led to that call's stack. Open
  // connections survive the reset.
  curl_easy_reset(easy);

  Transfer t;
  t.req = &req;
  t.limitFn = &body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  for (const auto& line : req.headers) headers.Add(line);
  // No wait for a "100 Continue" that many servers never send.
  headers.Add("Expect:");
  if (req.read) headers.Add("Transfer-Encoding: chunked");

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Only web addresses: a configured file:// or other scheme is refused.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Curl does not copy this list, so headers must outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.l);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.read) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  } else {
    // Not copied either: req.bytes must stay unchanged until the transfer ends. The explicit size
    // lets the body hold zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.bytes.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bytes.size()));
  }

  CURLM* multi = h->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error::New("could not start the HTTP transfer");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The callback shares ownership of the waker, so one that runs late still finds valid memory and
  // a null handle.
  uint64_t wake_id = ctx.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  bool canceled = false;
  CURLcode code = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        code = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    // Tested after the finished check, so a transfer completed in this same round still yields its
    // answer.
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // Returns early on network activity or a wake-up from the context; otherwise the loop looks
    // again after a second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  ctx.RemoveOnDone(wake_id);
  curl_multi_remove_handle(multi, easy);
  // A cut or failed transfer leaves the connection closed; the handles
  // stay usable.
  pool.give(std::move(h));

  if (canceled) return ctx.Err();
  // Keeps the reader's message as the text and ErrBodyRead as the cause. This comes before the
  // curl code, which would only report an aborted callback.
  if (t.readErr) return Error::WithCause(t.readErr.message(), ErrBodyRead);
  auto curl_error = [&] {
    return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  };
  // Stopping at the limit is the expected end of a long answer, not an error.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.cutByUs)) {
    // Once a status is known, a broken transfer still returns the answer: a connection lost after
    // "200 OK" gives status 200, the bytes received so far and bodyErr.
    if (!t.gotStatus || t.answer.status == 0) return curl_error();
    t.answer.bodyErr = curl_error();
  }
  if (!t.gotStatus) return Error::New("no answer from the webhook");
  return std::move(t.answer);
}

Error CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  // Only parses, without touching the network. With no flags set, curl does not guess a scheme, so
  // a bare host name is refused.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error::New(curl_url_strerror(rc));
  return {};
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // OnHeader then writes the bare code, without a trailing space.
    default: return "";
  }
}

}  // namespace vesk::http
