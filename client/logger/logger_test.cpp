/*
 * Checks the logger mostly by comparing whole output lines byte for byte, read back from memory
 * buffers, a temporary file or a pseudo-terminal. The global operator new is replaced so that two
 * tests can count allocations on their own thread. Loggers come either straight from BaseLogger
 * around a chosen writer, or from GetLogger, which is called while standard descriptors are
 * pointed elsewhere. Those redirections and NO_COLOR belong to the whole process, so the tests
 * that touch them rely on running one after another.
 */
#include "client/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/logger/console.h"
#include "client/utils/json_reader.h"

// Counts allocations made by the current thread while counting is on. The
// replacement pairs malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both are per thread, so work on other threads cannot disturb a count. They are
// constant-initialized, so operator new can read them at any time without setting off an
// initializer.
thread_local bool g_counting = false;
thread_local size_t g_allocs = 0;
}  // namespace

// A request for zero bytes becomes one byte, because malloc(0) may return null and that would be
// taken for exhausted memory. The count goes up before the attempt.
void* operator new(size_t n) {
  if (g_counting) ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory came from malloc, so both forms of delete must hand it to free; the sized form has no
// use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vesk::logger {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points a standard descriptor somewhere for the life of the value.
class FdAs {
 public:
  FdAs(int target, int fd) : target_(target), saved_(::dup(target)) {
    // Text still buffered in stdio belongs to the old target, so it is flushed before the
    // descriptor changes.
    std::fflush(nullptr);
    ::dup2(fd, target);
  }
  ~FdAs() {
    // Anything buffered during the redirect goes to the temporary target before the old one
    // returns. The duplicate is then closed, or each use would leak a descriptor.
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  // saved_ is an owned duplicate that keeps the original open file reachable while target_ points
  // elsewhere.
  int target_, saved_;
};

// Standard output pointed elsewhere, so the factory sees what the test wants.
class StdoutAs : public FdAs {
 public:
  explicit StdoutAs(int fd) : FdAs(STDOUT_FILENO, fd) {}
};

// Replaces opts.Output with a fresh buffer and hands that buffer back through buf, so a caller's
// own Output would be lost. The logger stays usable after the redirect, which covers just the
// factory call.
LoggerAndOutput JSONLogger(LoggerOptions opts, std::shared_ptr<BufferWriter>& buf) {
  buf = std::make_shared<BufferWriter>();
  opts.Output = buf;
  int devnull = ::open("/dev/null", O_WRONLY);
  LoggerAndOutput lo;
  {
    // The inner scope puts standard output back before the caller checks anything, so failure text
    // from gtest does not vanish into /dev/null.
    StdoutAs redirect(devnull);
    lo = GetLogger(opts);
  }
  ::close(devnull);
  return lo;
}

// Fixes the member order: level, then the logger's own fields, then the event's fields in call
// order, then the message. Without a wrapper the factory returns the very writer it was given.
TEST(Logger, ExactLineShape) {
  std::shared_ptr<BufferWriter> buf;
  auto [log, out] = JSONLogger({.App = "vesk-client"}, buf);
  EXPECT_EQ(out, buf);
  log.Info().Str("k", "v\"q").Int("n", -3).Uint64("u", 7).Bool("b", true).Msg("text");
  auto sub = log.With().Str("component", "broker").Str("actor-id", "a1").Logger();
  // An empty message still writes the line but leaves out the "message" member.
  sub.Warn().Strs("l", std::vector<std::string>{"x", "y"}).Err(vesk::utils::Error::New("boom")).Msg("");
  // Log() has no level, so its line starts directly with the context fields.
  sub.Log().Msgf("n={}", 5);
  EXPECT_EQ(buf->Lines(), (std::vector<std::string>{
                              R"({"level":"info","app":"vesk-client","k":"v\"q","n":-3,"u":7,"b":true,"message":"text"})",
                              R"({"level":"warn","app":"vesk-client","component":"broker","actor-id":"a1","l":["x","y"],"error":"boom"})",
                              R"({"app":"vesk-client","component":"broker","actor-id":"a1","message":"n=5"})",
                          }));
  EXPECT_EQ(buf->Contents().back(), '\n');
}

TEST(Logger, TimestampComesBeforeMessage) {
  std::shared_ptr<BufferWriter> buf;
  auto [log, out] = JSONLogger({.App = "veskd", .Timestamp = true}, buf);
  log.Info().Str("k", "v").Msg("m");
  auto lines = buf->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The clock value changes from run to run, so only its form is matched: seconds without a
  // fraction, then Z or a numeric offset.
  std::regex shape(
      R"re(^\{"level":"info","app":"veskd","k":"v","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","message":"m"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

// Trace brings debug lines along even when Debug is false, as the third case shows.
TEST(Logger, LevelFiltering) {
  struct Case {
    bool debug, trace;
    std::string want;  // first letters of the levels that appear
  };
  std::vector<Case> cases = {
      {false, false, "iwe"},
      {true, false, "diwe"},
      {false, true, "tdiwe"},
      {true, true, "tdiwe"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<BufferWriter> buf;
    auto [log, out] = JSONLogger({.App = "a", .Debug = c.debug, .Trace = c.trace}, buf);
    log.Trace().Msg("x");
    log.Debug().Msg("x");
    log.Info().Msg("x");
    log.Warn().Msg("x");
    log.Error().Msg("x");
    std::string got;
    // The prefix {"level":" is 10 bytes long, so the character at index 10 is the first letter of
    // the level. A line with "info" adds "i", and the letters in writing order form the string to
    // compare.
    for (const auto& l : buf->Lines()) got += l.substr(std::string(R"({"level":")").size(), 1);
    EXPECT_EQ(got, c.want) << "debug " << c.debug << " trace " << c.trace;
  }
  // Disabled silences even Log(), whose lines carry no level of their own.
  BaseLogger off = BaseLogger(std::make_shared<BufferWriter>()).WithMinLevel(Level::Disabled);
  EXPECT_FALSE(off.Error().Enabled());
  EXPECT_FALSE(off.Log().Enabled());
}

// An empty error counts as success: the line is written at info without an "error" member. A set
// error raises the line to error level and adds its text before the message.
TEST(Logger, ErrChoosesTheLevel) {
  auto buf = std::make_shared<BufferWriter>();
  BaseLogger log(buf);
  log.Err(vesk::utils::Error()).Msg("fine");
  log.Err(vesk::utils::Error::New("bad")).Msg("failed");
  EXPECT_EQ(buf->Lines(), (std::vector<std::string>{R"({"level":"info","message":"fine"})",
                                                    R"({"level":"error","error":"bad","message":"failed"})"}));
}

// The callbacks append raw JSON to the line. AppendKey writes the key and the comma where one is
// needed, and the callback must add a valid value after it. Object puts braces around the result,
// while Fields adds its members directly to the line. The 1600 ms duration comes out as the text
// "1.6s".
TEST(Logger, NestedObjectsAndRawFields) {
  auto buf = std::make_shared<BufferWriter>();
  BaseLogger log(buf);
  log.Info()
      .Object("processing_context",
              [](std::string& b) {
                detail::AppendKey(b, "process_id");
                b += R"("p")";
                detail::AppendKey(b, "node_id");
                b += R"("n")";
              })
      .Fields([](std::string& b) {
        detail::AppendKey(b, "x");
        b += "1";
      })
      .RawJSON("raw", "[1,2]")
      .Dur("delay", std::chrono::milliseconds(1600))
      .Msg("m");
  EXPECT_EQ(buf->Lines()[0],
            R"({"level":"info","processing_context":{"process_id":"p","node_id":"n"},"x":1,"raw":[1,2],"delay":"1.6s","message":"m"})");
}

// A marker set on an event affects that one line, while NoVeskLogger and NoLocalLogger return
// changed copies whose lines carry it. The marker stands where it was added, after the context and
// before later fields.
TEST(Logger, ActorMarkers) {
  auto buf = std::make_shared<BufferWriter>();
  Logger log(BaseLogger(buf).With().Str("app", "a").Logger());
  log.Info().NoVeskLog().Str("k", "v").Msg("one");
  log.Warn().NoLocalLog().Msg("two");
  log.NoVeskLogger().Error().Msg("three");
  log.NoLocalLogger().Info().Msg("four");
  log.Info().Msg("five");  // the copies left the original unchanged
  EXPECT_EQ(buf->Lines(), (std::vector<std::string>{
                              R"({"level":"info","app":"a","vesk-log":false,"k":"v","message":"one"})",
                              R"({"level":"warn","app":"a","local-log":false,"message":"two"})",
                              R"({"level":"error","app":"a","vesk-log":false,"message":"three"})",
                              R"({"level":"info","app":"a","local-log":false,"message":"four"})",
                              R"({"level":"info","app":"a","message":"five"})",
                          }));
  // Ties the reading functions to the written form: both answer true unless the line holds the
  // marker with the value false.
  for (const auto& l : buf->Lines()) {
    EXPECT_EQ(hasVeskLog(l), l.find("\"vesk-log\":false") == std::string::npos) << l;
    EXPECT_EQ(hasLocalLog(l), l.find("\"local-log\":false") == std::string::npos) << l;
  }
}

// These functions look at bytes and do not parse, so they must also cope with plain text. A
// missing or unknown level gives Warn, and a missing marker gives true. The last three lines end
// exactly where a marker ends, so reading the next byte without a length check would run past the
// line.
TEST(Logger, MarkerAndLevelByteTests) {
  struct Case {
    std::string line;
    Level level;
    bool vesk, local;
  };
  std::vector<Case> cases = {
      {R"({"level":"debug"})", Level::Debug, true, true},
      {R"({"level":"error","vesk-log":false})", Level::Error, false, true},
      {R"({"level":"fatal","local-log":false})", Level::Fatal, true, false},
      {R"({"level":"info","vesk-log":true,"local-log":true})", Level::Info, true, true},
      {R"({"level":"panic"})", Level::Panic, true, true},
      {R"({"level":"trace"})", Level::Trace, true, true},
      {R"({"level":"warn"})", Level::Warn, true, true},
      {R"({"level":"x"})", Level::Warn, true, true},
      {R"({"message":"no level"})", Level::Warn, true, true},
      {R"(plain text "level":")", Level::Warn, true, true},
      {R"(x "vesk-log":)", Level::Warn, true, true},
      {R"(x "local-log":)", Level::Warn, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogMessageLevel(c.line), c.level) << c.line;
    EXPECT_EQ(hasVeskLog(c.line), c.vesk) << c.line;
    EXPECT_EQ(hasLocalLog(c.line), c.local) << c.line;
  }
}

// Msg writes the line first and then throws, with the message alone as the exception's text;
// fields such as "k" appear just in the line.
TEST(Logger, PanicRaisesAfterWriting) {
  auto buf = std::make_shared<BufferWriter>();
  Logger log{BaseLogger(buf)};
  try {
    log.Panic().Str("k", "v").Msg("gone wrong");
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "gone wrong");
  }
  EXPECT_EQ(buf->Lines()[0], R"({"level":"panic","k":"v","message":"gone wrong"})");
}

// EXPECT_EXIT runs the block in a child process and searches that child's standard error for the
// pattern, so the logger here has to write to StderrWriter.
TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        BaseLogger log(StderrWriter());
        log.Fatal().Str("k", "v").Msg("the end");
      },
      ::testing::ExitedWithCode(1), R"(\{"level":"fatal","k":"v","message":"the end"\})");
}

TEST(Logger, DisabledLevelAllocatesNothing) {
  // The counter itself works.
  g_allocs = 0;
  g_counting = true;
  // Calls the function directly because the compiler may drop a new-expression along with its
  // allocation, but not this call.
  void* p = ::operator new(64);
  g_counting = false;
  ::operator delete(p);
  // Without this check a counter that never moved would make the zero expected below meaningless.
  ASSERT_EQ(g_allocs, 1u);

  BaseLogger log = BaseLogger(std::make_shared<DiscardWriter>()).WithMinLevel(Level::Info);
  // A thousand characters do not fit inside a std::string object, so any copy of this text would
  // show up as an allocation.
  std::string big(1000, 'x');
  g_allocs = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) log.Debug().Str("k", big).Int("n", i).Err(vesk::utils::Error()).Msg("not shown");
  // Counting ends before the check, since gtest may allocate while it compares and reports.
  g_counting = false;
  EXPECT_EQ(g_allocs, 0u);
}

TEST(Logger, EnabledLinesReuseTheirBuffer) {
  BaseLogger log = BaseLogger(std::make_shared<DiscardWriter>()).With().Str("app", "a").Logger();
  // The first line may allocate while the buffer grows to size; the count starts after it and
  // covers the 100 lines that follow.
  log.Info().Str("k", "v").Msg("warm up");
  g_allocs = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) log.Info().Str("k", "v").Int("n", i).Msg("shown");
  g_counting = false;
  EXPECT_EQ(g_allocs, 0u);
}

// Many threads write through one real file descriptor at once; every line
// must come out whole.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  // mkstemp replaces the X characters in place, so this must be a writable array; the finished
  // name is used again to read and remove the file.
  char path[] = "/tmp/vesk-logger-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    BaseLogger log = BaseLogger(std::make_shared<FdWriter>(fd)).With().Str("app", "t").Logger();
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    // Padding makes each line over 300 bytes long, which leaves more room for a mixed-up write to
    // show.
    std::string pad(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while threads start. The rest is held by
      // reference, which holds good because the threads are joined inside this block.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.Info().Int("thread", t).Int("i", i).Str("pad", pad).Msg("line");
      });
    }
    for (auto& th : threads) th.join();

    std::ifstream in(path);
    std::string line;
    std::map<int64_t, int64_t> next;  // per thread, the next index expected
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      client::utils::JSONReader r(line);
      int64_t thread = -1, idx = -1;
      r.ReadObjectCB([&](client::utils::JSONReader& rr, std::string_view key) {
        if (key == "thread") {
          thread = rr.ReadInt64();
        } else if (key == "i") {
          idx = rr.ReadInt64();
        } else {
          // Values not needed must still be consumed so the reader reaches the next key.
          rr.Skip();
        }
        return true;
      });
      ASSERT_FALSE(r.Err()) << line;
      // A new thread number starts at 0 in the map, and each line raises it by one. After indexes
      // 0 and 1 of a thread only 2 is accepted, so a lost, repeated or reordered line fails here.
      ASSERT_EQ(idx, next[thread]++) << line;
    }
    // 8 threads with 2000 lines each make 16000 lines.
    EXPECT_EQ(count, kThreads * kLines);
  }
  ::close(fd);
  ::unlink(path);
}

// The wrapper receives the configured output, and what it returns becomes the logger's output.
// This wrapper does not forward, so the line lands in tee and buf stays empty.
TEST(Logger, WrapOutputIsAppliedLast) {
  auto buf = std::make_shared<BufferWriter>();
  std::shared_ptr<Writer> seen;
  LoggerOptions opts{.App = "veskd"};
  opts.Output = buf;
  auto tee = std::make_shared<BufferWriter>();
  opts.WrapOutput = [&](std::shared_ptr<Writer> w) -> std::shared_ptr<Writer> {
    seen = w;
    return tee;
  };
  int devnull = ::open("/dev/null", O_WRONLY);
  LoggerAndOutput lo;
  {
    StdoutAs redirect(devnull);
    lo = GetLogger(opts);
  }
  ::close(devnull);
  lo.logger.Info().Msg("m");
  EXPECT_EQ(seen, buf);
  EXPECT_EQ(lo.output, tee);
  EXPECT_EQ(tee->Lines(), std::vector<std::string>{R"({"level":"info","app":"veskd","message":"m"})"});
  EXPECT_TRUE(buf->Lines().empty());
}

// A pseudo-terminal pair; what is written to the slave is read on the master.
struct Pty {
  // -1 means not open. The constructor returns early on failure and leaves slave at -1, which the
  // test checks, and the destructor closes only what was opened.
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave cannot be opened until the master has granted and unlocked it.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // What reached the terminal so far (the lines are written by then).
  std::string Drain() const {
    std::string s;
    char buf[4096];
    // The slave is still open, so a read with nothing left would block. Non-blocking mode makes it
    // return -1 instead, which ends the loop, and the old flags are then put back.
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::fcntl(master, F_SETFL, flags);
    return s;
  }
};

// The form follows the stream the log is written to, whatever standard
// output is: a daemon started at a terminal with its log sent to a file
// writes JSON there.
TEST(Logger, FormFollowsTheLogStream) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const std::string file = ::testing::TempDir() + "/form.log";
  struct Case {
    const char* name;
    bool log_to_terminal;  // else to a file
    bool stdout_terminal;
    bool through_stderr;  // the default output, standard error
    const char* no_color;
    bool want_console, want_colors;
  };
  // An empty NO_COLOR counts as not set, so the third case still expects colors.
  const Case cases[] = {
      {"terminal log, stdout elsewhere", true, false, false, nullptr, true, true},
      {"terminal log, NO_COLOR", true, false, false, "1", true, false},
      {"terminal log, empty NO_COLOR", true, true, false, "", true, true},
      {"file log, stdout a terminal", false, true, false, nullptr, false, false},
      {"standard error to a file, stdout a terminal", false, true, true, nullptr, false, false},
      {"standard error a terminal", true, false, true, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slave is duplicated so that each case can close its own descriptor and leave the
    // terminal open for the next. O_TRUNC removes the line a previous file case left behind.
    int fd = c.log_to_terminal ? ::dup(pty.slave) : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    LoggerAndOutput lo;
    {
      if (c.no_color != nullptr) {
        ::setenv("NO_COLOR", c.no_color, 1);
      } else {
        ::unsetenv("NO_COLOR");
      }
      FdAs out(STDOUT_FILENO, c.stdout_terminal ? pty.slave : devnull);
      // Filled only when the default output is tested. Leaving the scope restores both descriptors
      // before the checks below print anything.
      std::optional<FdAs> err;
      LoggerOptions opts{.App = "veskd"};
      if (c.through_stderr) {
        err.emplace(STDERR_FILENO, fd);
      } else {
        // FdWriter does not close its descriptor, so the test closes fd itself after the logger's
        // last line.
        opts.Output = std::make_shared<FdWriter>(fd);
      }
      lo = GetLogger(opts);
      lo.logger.Info().Int("n", 3).Msg("hello");
      ::unsetenv("NO_COLOR");
    }
    ::close(devnull);
    ::close(fd);
    std::string s = c.log_to_terminal ? pty.Drain() : ReadAll(file);
    if (c.want_console) {
      EXPECT_EQ(s.find("{\"level\""), std::string::npos) << s;
      EXPECT_NE(s.find("INF"), std::string::npos) << s;
      EXPECT_NE(s.find("hello"), std::string::npos) << s;
    } else {
      EXPECT_EQ(s, "{\"level\":\"info\",\"app\":\"veskd\",\"n\":3,\"message\":\"hello\"}\n");
    }
    // The escape byte starts a terminal color sequence, so its presence alone tells whether colors
    // were used.
    EXPECT_EQ(s.find('\x1b') != std::string::npos, c.want_colors) << s;
    // Empties the terminal so that stray output does not count toward a later case.
    if (!c.log_to_terminal) (void)pty.Drain();
  }
}

// The console form puts the clock time, a three-letter level and the message first, then the other
// members as key=value in line order. Text with a space is quoted, nested objects stay JSON, and a
// line that is not JSON passes through unchanged.
TEST(ConsoleWriter, Rendering) {
  ConsoleWriter plain(std::make_shared<DiscardWriter>(), false);
  EXPECT_EQ(plain.Render(
                R"({"level":"warn","app":"a","time":"2023-11-14T22:13:20Z","n":3,"s":"a b","o":{"x":1},"message":"hello"})"
                "\n"),
            "22:13:20 WRN hello app=a n=3 s=\"a b\" o={\"x\":1}\n");
  EXPECT_EQ(plain.Render("not json\n"), "not json\n");
  ConsoleWriter colored(std::make_shared<DiscardWriter>(), true);
  std::string c = colored.Render(R"({"level":"error","time":"2023-11-14T22:13:20Z","error":"x","message":"m"})");
  EXPECT_NE(c.find("\x1b[1;31mERR\x1b[0m"), std::string::npos) << c;
}

// The count of 4 includes the line feed. BufferWriter is no LevelWriter, so AsLevelWriter must
// return a separate adapter object around it.
TEST(LevelWriterAdapter, PassesBytesIgnoringLevel) {
  auto buf = std::make_shared<BufferWriter>();
  levelWriterAdapter a(buf);
  auto n = a.WriteLevel(Level::Error, "abc\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  a.Write("d\n");
  EXPECT_EQ(buf->Contents(), "abc\nd\n");
  EXPECT_EQ(AsLevelWriter(buf).get() == static_cast<Writer*>(buf.get()), false);
}

// The numeric values matter because code such as SentryWriter compares levels as integers.
TEST(Level, TextsAndParse) {
  EXPECT_EQ(LevelText(Level::Warn), "warn");
  EXPECT_EQ(static_cast<int>(Level::Trace), -1);
  EXPECT_EQ(static_cast<int>(Level::NoLevel), 6);
  EXPECT_EQ(*ParseLevel("panic"), Level::Panic);
  EXPECT_EQ(ParseLevel("loud").error().message(), "Unknown Level String: 'loud', defaulting to NoLevel");
}

}  // namespace
}  // namespace vesk::logger
