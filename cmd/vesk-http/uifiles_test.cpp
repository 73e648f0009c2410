/*
 * Runs UIFiles against a real folder made anew for each test and checks the FileReply it returns,
 * with no server or socket in between. The fixture writes the files, Get asks for one target, and
 * BodyOf reads the promised part from the open descriptor. The texts written in SetUp come back as
 * expected bodies, ranges and lengths in the tests, so a change there has to be made in both
 * places.
 */
#include "cmd/vesk-http/uifiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vesk::http::cmd {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string BodyOf(const FileReply& r) {
  if (!r.file) return r.body;
  std::string out(r.length, '\0');
  // Reads exactly the part the reply promises. A short read or an error shrinks the text, so a
  // wrong offset or length shows up as a wrong body.
  ssize_t n = ::pread(r.file->fd, out.data(), out.size(), static_cast<off_t>(r.offset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

class UIFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-http-ui.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/ui";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    Write(dir_ + "/index.html", "<html>index</html>");
    Write(dir_ + "/app.js", "console.log(1)");
    Write(dir_ + "/notes", "plain words\n");
    // The explicit length 5 matters: without it the string would end at the leading NUL and the
    // file would be empty.
    Write(dir_ + "/blob", std::string("\x00\x01\x02zz", 5));
    Write(dir_ + "/digits.txt", "0123456789");
    Write(dir_ + "/sub/index.html", "<html>sub</html>");
    // Beside the folder: what no request may reach.
    Write(root_ + "/secret.txt", "secret");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // UIFiles keeps nothing but the folder's name, so files removed or changed between two calls are
  // seen by the next one.
  FileReply Get(const std::string& target, std::string range = {}) const {
    return UIFiles(dir_).Serve({"GET", target, std::move(range), "", ""});
  }

  std::string root_, dir_;
};

TEST_F(UIFilesTest, PathsAnswer) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;      // the body served (files) or empty
    std::string location;  // for redirects
  } cases[] = {
      {"/ui", 301, "", "/ui/"},
      {"/ui?a=b", 301, "", "/ui/?a=b"},
      {"/ui/", 200, "<html>index</html>", ""},
      {"/ui/nope", 200, "<html>index</html>", ""},
      {"/ui/deep/route/x", 200, "<html>index</html>", ""},
      {"/ui/app.js", 200, "console.log(1)", ""},
      {"/ui/app.js?v=2", 200, "console.log(1)", ""},
      {"/ui/%61pp.js", 200, "console.log(1)", ""},
      {"/ui/./app.js", 200, "console.log(1)", ""},
      {"/ui//app.js", 200, "console.log(1)", ""},
      {"/ui/sub", 301, "", "sub/"},
      {"/ui/sub?x=1", 301, "", "sub/?x=1"},
      {"/ui/sub/", 200, "<html>sub</html>", ""},
      {"/ui/app.js/x", 200, "<html>index</html>", ""},
      // Nothing outside the folder: refused before any lookup.
      {"/ui/../secret.txt", 400, "invalid URL path\n", ""},
      {"/ui/%2e%2e/secret.txt", 400, "invalid URL path\n", ""},
      {"/ui/%2E%2e/nothing-there", 400, "invalid URL path\n", ""},
      {"/ui/..%2fsecret.txt", 400, "invalid URL path\n", ""},
      {"/ui/sub/../../secret.txt", 400, "invalid URL path\n", ""},
      {"/ui/sub/..", 400, "invalid URL path\n", ""},
      {"/ui/%zz", 400, "invalid URL path\n", ""},
      {"/ui/a%2", 400, "invalid URL path\n", ""},
      {"/ui/a%00b", 400, "invalid URL path\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FileReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    // A fallback and a direct hit both have status 200; the body is what tells them apart.
    EXPECT_EQ(BodyOf(r), c.body);
    EXPECT_EQ(r.Header("Location"), c.location);
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(UIFilesTest, NoFallbackPageIsNotFound) {
  ASSERT_EQ(::unlink((dir_ + "/index.html").c_str()), 0);
  // With index.html gone the fallback itself fails to open in ServeFile, which has no further
  // fallback, so the answer is 404. app.js is found directly and is not affected.
  FileReply r = Get("/ui/nope");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(Get("/ui/app.js").status, 200u);
}

TEST_F(UIFilesTest, ContentTypes) {
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/ui/", "text/html; charset=utf-8"},
      {"/ui/app.js", "text/javascript; charset=utf-8"},
      {"/ui/digits.txt", "text/plain; charset=utf-8"},
      {"/ui/notes", "text/plain; charset=utf-8"},
      {"/ui/blob", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // "notes" and "blob" have no extension, so these two test the look at the first bytes; the
    // others are settled by name.
    EXPECT_EQ(Get(c.target).Header("Content-Type"), c.type);
  }
}

TEST_F(UIFilesTest, Ranges) {
  struct Case {
    std::string range;
    unsigned status;
    std::string body, content_range;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      // Not served as ranges: the whole file.
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=x-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Each digit of the file equals its offset, so the body shows at once which bytes were chosen.
    FileReply r = Get("/ui/digits.txt", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(BodyOf(r), c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
  }
}

TEST_F(UIFilesTest, ModificationTimes) {
  const int64_t when = 1700000000;
  // Access and modification time are both pinned to a whole second, so that the dates below can be
  // compared exactly.
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes((dir_ + "/digits.txt").c_str(), tv), 0);
  const std::string at = HTTPDate(when);
  EXPECT_EQ(at, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHTTPDate(at), when);
  EXPECT_EQ(ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), when);
  EXPECT_EQ(ParseHTTPDate("Tue Nov 14 22:13:20 2023"), when);
  EXPECT_EQ(ParseHTTPDate("yesterday"), -1);

  UIFiles ui(dir_);
  FileReply plain = ui.Serve({"GET", "/ui/digits.txt", "", "", ""});
  EXPECT_EQ(plain.Header("Last-Modified"), at);

  struct Case {
    std::string since;
    unsigned status;
  } cases[] = {
      {at, 304},
      {HTTPDate(when + 60), 304},
      {HTTPDate(when - 1), 200},
      {"not a date", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    // The same time and a later one give 304, one second earlier gives the file, and text that is
    // no date is ignored.
    FileReply r = ui.Serve({"GET", "/ui/digits.txt", "", "", c.since});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) { EXPECT_EQ(BodyOf(r), ""); }
  }
  // A range of another version of the file gives the whole file.
  EXPECT_EQ(ui.Serve({"GET", "/ui/digits.txt", "bytes=0-1", at, ""}).status, 206u);
  // If-Range wants the exact time, unlike If-Modified-Since: a date five seconds off drops the
  // range and gives 200 instead of 206.
  EXPECT_EQ(ui.Serve({"GET", "/ui/digits.txt", "bytes=0-1", HTTPDate(when - 5), ""}).status, 200u);
}

TEST_F(UIFilesTest, HeadSendsNoBody) {
  FileReply r = UIFiles(dir_).Serve({"HEAD", "/ui/app.js", "", "", ""});
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.head);
  // The length of "console.log(1)" is reported although no body is to be sent; WriteReply takes
  // Content-Length from it.
  EXPECT_EQ(r.length, 14u);
}

}  // namespace
}  // namespace vesk::http::cmd
