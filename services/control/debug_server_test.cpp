// Debug.Info: the text formatter, the YAML of its rows, the chunking of the
// reply stream and the masking of the command line in-process; the entries
// as an operator calls them through the control stubs of veskd serve.
#include "services/control/debug_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/services/client.h"
#include "services/control/debug_info.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"

namespace vesk::control {
namespace {

using services::testing::ExpectRefused;

class StringSink final : public ByteWriter {
 public:
  WriteResult Write(std::string_view data) override {
    if (fail) return {0, utils::Error::New("sink full")};
    out.append(data);
    ++writes;
    return {data.size(), {}};
  }
  std::string out;
  int writes = 0;
  bool fail = false;
};

std::string RunEntry(const std::string& name, const std::vector<std::string>& args, utils::Error& err) {
  StringSink sink;
  TextFormatter f(sink);
  for (const auto& e : debugInfoEntries()) {
    if (e.Name == name) err = e.Run(utils::Context::Background(), args, f);
  }
  return sink.out;
}

// The "list" output: its fixed rows written out, the usage text's lines
// indented under the literal block of the last one.
std::string ExpectedList() {
  std::string usage_lines;
  std::string_view u = kPprofUsage;
  size_t start = 0;
  while (true) {
    const size_t nl = u.find('\n', start);
    std::string_view line = u.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    usage_lines += line.empty() ? std::string("  ") : "    " + std::string(line);
    usage_lines += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "# Available info\n\n"
         "* name: list\n  description: List the available info entries\n  help: \"\"\n  \n"
         "* name: stack\n  description: Return all the server routine stacks\n  help: \"\"\n  \n"
         "* name: pprof\n  description: Return a pprof profile\n  help: |-\n" +
         usage_lines + "  \n" + "\n" + "\n\n";
}

TEST(DebugInfoTest, ListEntryByteForByte) {
  utils::Error err;
  const std::string out = RunEntry("list", {}, err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, ExpectedList());
}

TEST(DebugInfoTest, EncodeYAML) {
  struct Case {
    const char* what;
    Value v;
    std::string want;
  } cases[] = {
      {"empty text", "", "\"\"\n"},
      {"plain text", "List the available info entries", "List the available info entries\n"},
      {"text read as a boolean", "true", "\"true\"\n"},
      {"text read as a number", "12", "\"12\"\n"},
      {"text read as a float", "1.5e3", "\"1.5e3\"\n"},
      {"text read as null", "~", "\"~\"\n"},
      {"mapping indicator inside", "a: b", "\"a: b\"\n"},
      {"comment indicator inside", "a #b", "\"a #b\"\n"},
      {"leading indicator", "*x", "\"*x\"\n"},
      {"dash then word is plain", "-x", "-x\n"},
      {"leading blank", " x", "\" x\"\n"},
      {"quote and tab escaped", "a\"b\tc", "\"a\\\"b\\tc\"\n"},
      {"lines without final feed", "a\nb", "|-\n  a\n  b\n"},
      {"lines with final feed", "a\n\nb\n", "|\n  a\n\n  b\n"},
      {"line with trailing blank", "a \nb", "\"a \\nb\"\n"},
      {"integer", int64_t{42}, "42\n"},
      {"boolean", true, "true\n"},
      {"ordered mapping", Value::Map({{"name", "list"}, {"help", ""}, {"a", "1"}}),
       "name: list\nhelp: \"\"\na: \"1\"\n"},
      {"literal under a key", Value::Map({{"help", "x\ny"}}), "help: |-\n  x\n  y\n"},
      {"list", Value::List({"a", int64_t{1}}), "- a\n- 1\n"},
      {"list under a key", Value::Map({{"k", Value::List({"a", "b"})}}), "k:\n- a\n- b\n"},
      {"mapping under a key", Value::Map({{"k", Value::Map({{"a", "b"}})}}), "k:\n  a: b\n"},
      {"mappings in a list", Value::List({Value::Map({{"a", "1"}, {"b", "2"}})}), "- a: \"1\"\n  b: \"2\"\n"},
      {"empty collections", Value::Map({{"l", Value::List({})}, {"m", Value::Map({})}}), "l: []\nm: {}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeYAML(c.v), c.want) << c.what;
}

TEST(DebugInfoTest, TextFormatterSectionsAndTables) {
  StringSink sink;
  TextFormatter f(sink);
  ASSERT_FALSE(f.OpenSection("Outer"));
  ASSERT_FALSE(f.OpenSection("Inner"));
  ASSERT_FALSE(f.OpenTable({"a", "b"}));
  ASSERT_FALSE(f.AddValue(Value::List({"x", "two\nlines"})));
  ASSERT_FALSE(f.AddValue(Value::List({"only a"})));
  ASSERT_FALSE(f.AddValue("text row"));
  ASSERT_FALSE(f.AddValue(int64_t{7}));
  auto err = f.AddValue(Value::List({"1", "2", "3"}));
  EXPECT_TRUE(err) << "a row longer than the columns";
  ASSERT_FALSE(f.CloseTable());
  ASSERT_FALSE(f.CloseSection());
  ASSERT_FALSE(f.AddValue(Value::Map({{"k", "v"}})));
  ASSERT_FALSE(f.AddValue("as is: \n"));
  ASSERT_FALSE(f.Raw("ignored name", std::string_view("\0raw", 4)));
  ASSERT_FALSE(f.CloseSection());
  EXPECT_EQ(sink.out, std::string("# Outer\n\n"
                                  "## Inner\n\n"
                                  "* a: x\n  b: |-\n    two\n    lines\n  \n"
                                  "* a: only a\n  \n"
                                  "* text row\n"
                                  "* 7\n  \n"
                                  "\n"
                                  "\n\n"
                                  "k: v\n"
                                  "as is: \n") +
                          std::string("\0raw", 4) + "\n\n");
}

TEST(DebugInfoTest, TextFormatterReturnsWriteFailures) {
  StringSink sink;
  TextFormatter f(sink);
  ASSERT_FALSE(f.OpenTable({"a"}));
  sink.fail = true;
  EXPECT_EQ(f.OpenSection("S").message(), "sink full");
  EXPECT_EQ(f.AddValue("row").message(), "sink full");
  EXPECT_EQ(f.CloseTable().message(), "sink full");
  sink.fail = false;
  // The failed close left the table open: a text value is still a row.
  ASSERT_FALSE(f.AddValue("row"));
  EXPECT_EQ(sink.out, "* row\n");
}

TEST(DebugInfoTest, StreamWriterCutsChunksOf100MiB) {
  struct Sent {
    size_t size;
    int64_t index;
    int chunks;
    int64_t progression, max;
  };
  std::vector<Sent> sent;
  OctetSteamWriter w(
      [&](const OctetStreamList& m) {
        sent.push_back({m.chunks_size() ? m.chunks(0).data().size() : 0, m.chunks_size() ? m.chunks(0).index() : -1,
                        m.chunks_size(), m.progression(), m.maxprogression()});
      },
      utils::Context::Background());
  constexpr size_t kMiB = 1 << 20;
  {
    const std::string big(250 * kMiB, 'x');
    auto r = w.Write(big);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, big.size());
  }
  ASSERT_EQ(sent.size(), 3u);
  const size_t sizes[] = {100 * kMiB, 100 * kMiB, 50 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].size, sizes[i]) << i;
    EXPECT_EQ(sent[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(sent[i].chunks, 1);
    EXPECT_EQ(sent[i].progression, 0);
    EXPECT_EQ(sent[i].max, 0);
  }
  auto none = w.Write("");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(sent.size(), 3u) << "no bytes, no message";
  ASSERT_FALSE(w.Write("abc").err);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].index, 3) << "indexes go on across writes";
}

TEST(DebugInfoTest, StreamWriterStopsWhenTheRequestEnds) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  std::vector<int64_t> indexes;
  OctetSteamWriter w([&](const OctetStreamList& m) { indexes.push_back(m.chunks(0).index()); }, ctx);
  ASSERT_FALSE(w.Write("abc").err);
  cancel();
  auto r = w.Write("de");
  EXPECT_TRUE(r.err.Is(ctx.Err())) << r.err.message();
  EXPECT_EQ(r.n, 0u) << "the chunk sent after the end is not counted";
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
}

TEST(DebugInfoTest, MaskConnectionStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://vesk:s3cret@db:5432/vesk", "postgres://vesk:****@db:5432/vesk"},
      {"postgresql://vesk@db/vesk?sslmode=require", "postgresql://vesk@db/vesk?sslmode=require"},
      {"postgresql://u:p@ss@h1,h2/db?sslmode=require&password=x#f", "postgresql://u:****@h1,h2/db?sslmode=require&password=****"},
      {"postgres://u:p?w#d@h/db", "postgres://u:****@h/db"},
      {"postgres://h/db?sslpassword=k&user=u", "postgres://h/db?sslpassword=****&user=u"},
      {"postgresql:///db?host=/tmp&PASSWORD=x", "postgresql:///db?host=/tmp&PASSWORD=****"},
      {"host=db user=vesk password=s3cret dbname=vesk", "host=db user=vesk password=**** dbname=vesk"},
      {"password = 'a b\\' c' host=x", "password = **** host=x"},
      {"host=db password=one password=two", "host=db password=**** password=****"},
      {"host=db passwordless=x mypassword=y", "host=db passwordless=x mypassword=y"},
      {"password=Sekr3tPW host=db", "password=**** host=db"},
      {"password='se cret' host=db", "password=**** host=db"},
      {"host='db'password=pw", "host='db'password=****"},
      {"password=a\\ b host=db", "password=**** host=db"},
      {"host=db\tpassword\t=\tpw", "host=db\tpassword\t=\t****"},
      {"sslpassword=k host=db", "sslpassword=**** host=db"},
      {"--database-dsn=host=db password=pw", "--database-dsn=host=db password=****"},
      {"--database-dsn=postgres://u:pw@h/d", "--database-dsn=postgres://u:****@h/d"},
      {"serve", "serve"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnectionString(c.in), c.want) << c.in;
}

TEST(DebugInfoTest, MaskCommandLine) {
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  } cases[] = {
      {"sentry key as the next argument",
       {"veskd", "serve", "--sentry.dsn", "https://0123abcd@sentry.example/4"},
       {"veskd", "serve", "--sentry.dsn", "https://****@sentry.example/4"}},
      {"sentry key and secret attached",
       {"--sentry.dsn=https://pub:sec@s.example:9000/1"},
       {"--sentry.dsn=https://****@s.example:9000/1"}},
      {"sentry value that is no URI", {"--sentry.dsn", "opaque"}, {"--sentry.dsn", "****"}},
      {"short database flag", {"-d", "postgres://u:pw@h/db"}, {"-d", "postgres://u:****@h/db"}},
      {"short flag with the value attached", {"-dpassword=pw host=h"}, {"-dpassword=**** host=h"}},
      {"long database flag", {"--database-dsn", "host=h password=pw"}, {"--database-dsn", "host=h password=****"}},
      {"long flag, password first, as the next argument",
       {"--database-dsn", "password=Sekr3tPW host=h"},
       {"--database-dsn", "password=**** host=h"}},
      {"long flag joined by \"=\", password first",
       {"veskd", "--database-dsn=password=Sekr3tPW host=h", "serve"},
       {"veskd", "--database-dsn=password=**** host=h", "serve"}},
      {"long flag joined, quoted password",
       {"--database-dsn=password='se cret' host=h"},
       {"--database-dsn=password=**** host=h"}},
      {"long flag joined, URI", {"--database-dsn=postgres://u:pw@h/db"}, {"--database-dsn=postgres://u:****@h/db"}},
      {"long flag, URI as the next argument",
       {"--database-dsn", "postgresql://u:pw@h/db?sslmode=disable"},
       {"--database-dsn", "postgresql://u:****@h/db?sslmode=disable"}},
      {"short flag, quoted password", {"-d", "password='se cret' host=h"}, {"-d", "password=**** host=h"}},
      {"short flag with the URI attached", {"-dpostgres://u:pw@h/db"}, {"-dpostgres://u:****@h/db"}},
      {"nothing secret", {"veskd", "--debug", "serve"}, {"veskd", "--debug", "serve"}},
      {"flag without value", {"--sentry.dsn"}, {"--sentry.dsn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCommandLine(c.in), c.want) << c.what;
}

TEST(DebugInfoTest, CmdlineJoinsWithNulWithoutDebug) {
  utils::Error err;
  const std::string out = RunEntry("pprof", {"cmdline"}, err);
  ASSERT_FALSE(err) << err.message();
  const auto args = MaskCommandLine(OwnCommandLine());
  ASSERT_FALSE(args.empty());
  std::string want;
  for (size_t i = 0; i < args.size(); ++i) want += (i ? std::string(1, '\0') : std::string()) + args[i];
  EXPECT_EQ(out, want);
}

TEST(DebugInfoTest, ProfileEndedByTheRequestStopsTheProfilerAndLeavesNoFile) {
  char dir_template[] = "/tmp/vesk-debug-tmp.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  cancel();
  for (int i = 0; i < 2; ++i) {
    // A profiler left running would refuse the second start.
    StringSink sink;
    TextFormatter f(sink);
    auto err = debugInfoEntries()[2].Run(ctx, {"--seconds=30", "profile"}, f);
    EXPECT_TRUE(err.Is(ctx.Err())) << i << ": " << err.message();
    EXPECT_EQ(sink.out, "");
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "the temporary file was left in " << dir;
}

// ---- Through the daemon ------------------------------------------------

constexpr std::string_view kDBPassword = "Db-pw-4f1e9a";
constexpr std::string_view kSentryKey = "5e2b77c0sentrykey";

class DebugServeTest : public services::testing::ServeFixture {
 protected:
  DebugServeTest() : ServeFixture("/tmp/vesk-debug.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The private database trusts local connections: the password is
    // never asked for, only carried on the command line.
    Serve({"-d", db_->dsn() + " password=" + std::string(kDBPassword), "--sentry.dsn",
           "http://" + std::string(kSentryKey) + "@127.0.0.1:9/1"});
    if (HasFatalFailure()) return;
    user_ = NewAccount("operator", vesk::Account::USER);
    ASSERT_TRUE(user_ && user_->bus.conn) << "operator not connected";
    ctl_ = std::make_unique<Client>(user_->bus.conn);
  }

  // The stream's bytes in index order; fails the test on a gap.
  utils::Error Info(const std::string& entry, const std::vector<std::string>& args, std::string& out,
                    int* messages = nullptr) {
    DebugInfoRequest r;
    r.set_entry(entry);
    for (const auto& a : args) r.add_args(a);
    int64_t next = 0;
    int count = 0;
    auto err = ctl_->Debug->Info(utils::Context::Background(), r,
                                 [&](const utils::Context&, const OctetStreamList& m) {
                                   ++count;
                                   EXPECT_EQ(m.chunks_size(), 1);
                                   for (const auto& c : m.chunks()) {
                                     EXPECT_EQ(c.index(), next);
                                     next = c.index() + 1;
                                     out += c.data();
                                   }
                                 });
    if (messages) *messages = count;
    return err;
  }

  std::unique_ptr<services::testing::TestAccount> user_;
  std::unique_ptr<Client> ctl_;
};

TEST_F(DebugServeTest, ListAndUnknownEntry) {
  std::string out;
  int messages = 0;
  auto err = Info("list", {}, out, &messages);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.rfind("# Available info\n\n* name: list\n  description: List the available info entries\n", 0), 0u)
      << out;
  EXPECT_EQ(out, ExpectedList());
  EXPECT_GT(messages, 1) << "one chunk per piece of output";

  std::string none;
  err = Info("nope", {"x"}, none, &messages);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(messages, 0);
}

TEST_F(DebugServeTest, PprofRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{}, "no profile selected"},
      {{"--debug", "--gc"}, "no profile selected"},
      {{"heap", "allocs"}, "cannot get multiple profiles"},
      {{"--seconds=x", "profile"}, "--seconds expected an integer: parsing \"x\": invalid syntax"},
      {{"--seconds=1.5", "profile"}, "--seconds expected an integer: parsing \"1.5\": invalid syntax"},
      {{"--seconds=99999999999999999999", "profile"},
       "--seconds expected an integer: parsing \"99999999999999999999\": value out of range"},
      {{"heap"}, "no such profile: heap"},
      {{"--gc", "allocs"}, "no such profile: allocs"},
      {{"trace"}, "could not enable tracing: not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    int messages = -1;
    ExpectRefused(Info("pprof", c.args, out, &messages), ::busrpc::Error::CLIENT, c.text);
    EXPECT_EQ(messages, 0);
  }
}

TEST_F(DebugServeTest, CmdlineMasksSecrets) {
  std::string out;
  auto err = Info("pprof", {"cmdline", "--debug"}, out);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_NE(out.find(" serve "), std::string::npos) << out;
  EXPECT_NE(out.find(" password=**** "), std::string::npos) << out;
  EXPECT_NE(out.find(" --sentry.dsn http://****@127.0.0.1:9/1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(kDBPassword), std::string::npos) << out;
  EXPECT_EQ(out.find(kSentryKey), std::string::npos) << out;

  std::string nul;
  err = Info("pprof", {"cmdline"}, nul);
  ASSERT_FALSE(err) << err.message();
  std::string spaced = nul;
  std::replace(spaced.begin(), spaced.end(), '\0', ' ');
  EXPECT_EQ(spaced + "\n", out) << "the same arguments, joined by NUL bytes, no final line feed";
}

TEST_F(DebugServeTest, CPUProfileAndStacks) {
  std::string profile;
  auto err = Info("pprof", {"--seconds=1", "profile"}, profile);
  ASSERT_FALSE(err) << err.message();
  // The CPU profile's header: a zero word, then the header's length 3.
  ASSERT_GE(profile.size(), 5 * sizeof(uintptr_t)) << profile.size();
  uintptr_t header[2];
  std::memcpy(header, profile.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);

  std::string stacks;
  err = Info("stack", {}, stacks);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stacks.rfind("# Stacks\n\nthreads: ", 0), 0u) << stacks;
  EXPECT_NE(stacks.find("(this request)\n"), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("\nstack of the calling thread:\n  "), std::string::npos) << stacks;
  EXPECT_EQ(stacks.substr(stacks.size() - 2), "\n\n");
}

}  // namespace
}  // namespace vesk::control
