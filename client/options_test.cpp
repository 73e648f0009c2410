/*
 * Checks how a client's options come out of its configuration, by writing real files into scratch
 * folders and running the start-up steps on them. OptionsProgram plays the program: Start()
 * defines and parses the flags and reads the file, Load() finds the TLS values and gives back a
 * saver, and Options() builds the COptions. Load() also writes the paths it works out into the
 * same config, so tests that need TLS files call it before Options(). Save tests then attach the
 * saver to the options, call a setter, and look at the files and their modes, twice with a second
 * program that reads them back.
 */
#include "client/options.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "client/tools/keys.h"
#include "config/command.h"
#include "testutils/pki/pki.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vesk-client-options.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable local
    // array; path_ keeps a copy after that array is gone.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing, and an exception
    // leaving a destructor would end the whole test run.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Parent folders are made on the way, so "conf/vesk.yaml" needs no set-up. The stream is a
  // temporary, closed at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string Write(const std::string& rel, const std::string& text) const {
    std::string p = path_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// A missing file reads as an empty string, so comparing with expected PEM text also fails when
// nothing was written.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits and leaves the permissions: a regular file of mode 0100600
// gives 0600. A path that cannot be read gives 0, which no expected mode here equals.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// YAML text of a map holding key: pem as a literal block.
std::string Entry(const std::string& key, const std::string& pem) {
  // The literal style keeps the line breaks of the PEM text. The final newline lets entries be
  // joined by plain concatenation, and a dotted key such as "tls.csr" is written as one flat key,
  // not as nested maps.
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << key << YAML::Value << YAML::Literal << pem << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string CertPEM() { return testutils::MakeCA().cert_pem; }

// A program's start-up: the file read, the common flags parsed from args.
struct OptionsProgram {
  CLI::App app;
  config::Config cfg;
  // Declared before log, because members are initialised in the order of declaration and the
  // constructor builds log from out.
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::Logger log;

  OptionsProgram() : log(logger::BaseLogger(out)) {}
  // Flags are defined before the arguments are parsed and the file is read last. Because flags can
  // be defined only once on an app, one OptionsProgram serves one Start(); a test that reads twice
  // makes a second program.
  vesk::utils::Error Start(const std::string& config_file, std::vector<std::string> args = {}) {
    if (auto err = DefineAndBindFlags(cfg, app)) return err;
    // CLI11 takes a vector of arguments last one first and without the program name, so
    // {"--tls.csr", path} has to be handed over as {path, "--tls.csr"}.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    app.parse(rev);
    cfg.SetConfigFile(config_file);
    return cfg.ReadInConfig();
  }
  // Changes cfg as well as returning the saver: a "tls.certdir" setting, for instance, becomes
  // "tls.private-key-file" and its like, which Options() then reads.
  vesk::utils::Result<std::shared_ptr<TLSOptionsSaver>> Load() {
    return LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
  }
  vesk::utils::Result<COptions> Options() {
    // The folder of the configuration file is the base directory, so a store without a setting of
    // its own lands beside that file.
    return COptionsFromConfig(cfg, vesk::Account_Type_ACTOR, fs::path(cfg.ConfigFileUsed()).parent_path(), log);
  }
};

TEST(DefineAndBindFlags, FlagsWithTheirUsageAndDefaults) {
  CLI::App app;
  config::Config cfg;
  ASSERT_FALSE(DefineAndBindFlags(cfg, app));
  struct Case {
    const char* flag;
    const char* usage;
  };
  for (const Case& c : std::vector<Case>{
           {"--nats-url", "NATS url"},
           {"--nats-timeout", "NATS Timeout"},
           {"--account-id", "Account ID"},
           {"--account-name", "Account Name"},
           {"--tls.private-key", "Private key (a path or a PEM encoded key)"},
           {"--tls.certificate", "Certificate (a path or a PEM encoded cert)"},
           {"--tls.csr", "CSR (a path or a PEM encoded CSR)"},
           {"--tls.timeout", "TLS Timeout"},
           {"--force-start", "Enable force start (stay up even if the server is not reachable on start)"},
           {"--no-reconnect", "Disable auto-reconnect and shutdown as soon as any connection error occurs"},
           {"--sentry.dsn", "Sentry DSN"},
       }) {
    // The lookup that does not throw gives a null pointer for an unknown flag, so the assertion
    // can print which one is missing.
    const CLI::Option* o = app.get_option_no_throw(c.flag);
    ASSERT_NE(o, nullptr) << c.flag;
    EXPECT_EQ(o->get_description(), c.usage);
  }
  EXPECT_NE(app.get_option_no_throw("-u"), nullptr);
  // Bound defaults read through the store.
  EXPECT_EQ(cfg.GetString("nats-url"), "nats://localhost:4222");
  // No file was read and no arguments were parsed, so this is the flag's own default. The value
  // counts in seconds: a later test finds it as a connection time-out of 4 s.
  EXPECT_EQ(cfg.GetFloat64("tls.timeout"), 4);
  EXPECT_FALSE(cfg.GetBool("force-start"));
  // A second definition on the same flag set is an error, not a crash.
  vesk::utils::Error err = DefineAndBindFlags(cfg, app);
  // The error has to name "nats-url", which the first call had already defined, so whoever reads
  // it learns which flag clashed.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("nats-url"), std::string::npos) << err.message();
}

// The loading refusals, each from its own configuration file.
TEST(LoadTLSOptionFiles, Refusals) {
  const std::string csr = testutils::MakeCSR(testutils::MakeKey(), "acme");
  const std::string ca = CertPEM();
  struct Case {
    const char* name;
    std::string yaml;
    std::string certs;  // acme.certs beside the file; empty: none
    std::string error;  // "{dir}" stands for the folder
  };
  std::vector<Case> cases = {
      {"no account name", "nats-url: x\n", "", "Cannot do much without a 'account-name' defined"},
      {"certdir and certfile", "account-name: acme\ntls:\n  certdir: c\n  certfile: f\n", "",
       "you cannot define both 'tls.certdir' and 'tls.certfile'"},
      {"inline and file", "account-name: acme\n" + Entry("tls.csr", csr) + "tls.csr-file: x.csr\n", "",
       "you cannot define both 'tls.csr' and 'tls.csr'-file"},
      {"inline and certfile", "account-name: acme\n" + Entry("tls.rootca", ca), Entry("tls.rootca", ca),
       "tls.rootca is redefined in '{dir}/acme.certs'"},
      {"file and certfile", "account-name: acme\ntls.csr-file: a.csr\n", Entry("tls.csr", csr),
       "tls.csr is redefined in '{dir}/acme.certs'"},
      {"certfile not a map", "account-name: acme\n", "- a\n- b\n", "Could not parse '{dir}/acme.certs': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh folder and program: an acme.certs left by an earlier case would
    // change the outcome, and flags cannot be defined twice.
    TempDir dir;
    OptionsProgram p;
    // Reading the file must succeed, so that the refusal checked below can come only from Load().
    ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", c.yaml)));
    // The file is found by the account name, "acme" giving "acme.certs" beside the configuration
    // file. Load() is what reads it, so writing it after Start() is early enough.
    if (!c.certs.empty()) dir.Write("acme.certs", c.certs);
    auto saver = p.Load();
    ASSERT_FALSE(saver.ok());
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    // Only the beginning is compared, because the parse error goes on with text from the YAML
    // parser after "Could not parse '...': ".
    EXPECT_EQ(saver.error().message().substr(0, want.size()), want) << saver.error().message();
  }
}

// A key in a flag or a variable can be read by other local users: warned
// about, never repeated in the warning. A path in a flag, or a key in the
// file, is not.
TEST(LoadTLSOptionFiles, WarnsOfAnInlineKeyFromAFlagOrTheEnvironment) {
  const std::string key = testutils::MakeKey();
  const std::string text = "Private key given inline by a flag or an environment variable: other local users may "
                           "read it; give the path of a file instead";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;  // VESKC_TLS.PRIVATE-KEY
    std::string yaml_key;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{
           {"flag", {"--tls.private-key", key}, "", "", true},
           {"environment", {}, key, "", true},
           {"flag with a path", {"--tls.private-key", "/nonexistent/acme.key"}, "", "", false},
           {"file", {}, "", key, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OptionsProgram p;
    // The prefix and the upper-cased key make the variable name: "veskc" and "tls.private-key"
    // give "VESKC_TLS.PRIVATE-KEY", with the dot and the dash left as they are.
    p.cfg.SetEnvPrefix("veskc");
    p.cfg.AutomaticEnv();
    std::string env = c.env;
    // The lookup stands in for the process environment, so no real variable is set or read. It
    // captures its own copy of the value, and an empty one counts as not set.
    p.cfg.SetEnvLookup([env](const std::string& name) -> std::optional<std::string> {
      if (name == "VESKC_TLS.PRIVATE-KEY" && !env.empty()) return env;
      return std::nullopt;
    });
    std::string yaml = "account-name: acme\n";
    if (!c.yaml_key.empty()) yaml += Entry("tls.private-key", c.yaml_key);
    ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", yaml), c.args));
    (void)p.Load();
    // What Load() returned does not matter here; one case names a file that does not exist, and
    // only the logged text is judged.
    const std::string logged = p.out->Contents();
    EXPECT_EQ(logged.find(text) != std::string::npos, c.warned) << logged;
    // The search is for the upper-case words of a PEM header. The warning itself says "Private
    // key", so it cannot trip this check.
    EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos) << "the key reached the log";
  }
}

// A relative certificate directory lies beside the configuration file, not
// in the working directory; missing files are only logged, and the first
// save makes the folder 0700 and the key file 0600. Read back, the key is
// the one saved.
TEST(LoadTLSOptionFiles, CertDirRelativeToTheConfigurationFile) {
  TempDir dir;
  OptionsProgram p;
  // The configuration lies one level down, in conf, so that a path resolved against the wrong
  // folder would show up as a different certdir.
  ASSERT_FALSE(p.Start(dir.Write("conf/vesk.yaml", "account-name: acme\ntls:\n  certdir: certs\n")));
  auto saver = p.Load();
  ASSERT_TRUE(saver.ok()) << saver.error().message();
  const std::string certdir = dir.path() + "/conf/certs";
  // Load() has put the full paths into the config. The key file is named after the account,
  // "acme.key", while the root certificate has the fixed name "root.crt".
  EXPECT_EQ(p.cfg.GetString("tls.private-key-file"), certdir + "/acme.key");
  EXPECT_EQ(p.cfg.GetString("tls.rootca-file"), certdir + "/root.crt");
  EXPECT_NE(p.out->Contents().find("Ignoring non-existent file"), std::string::npos);
  EXPECT_NE(p.out->Contents().find("tls.csr-file"), std::string::npos);

  auto opts = p.Options();
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  // The path is known but no file is there yet, which leaves the key null and is not an error.
  EXPECT_EQ(opts->TLS.PrivKey, nullptr);
  // The saver has to be attached before a setter is called, since the setters write to disk
  // through it.
  opts->TLS.TLSSaver = saver.value();
  auto key = tools::ParsePEMPrivateKey(testutils::MakeKey());
  ASSERT_TRUE(key.ok());
  // The expected text is taken while key still owns the key; the release() below leaves it holding
  // null.
  const std::string pem = tools::PKeyToPEM(key->get()).value();
  // release() gives up ownership and AdoptPKey takes it over, so the key has one owner at each
  // moment. An empty error means the file was written too.
  ASSERT_FALSE(opts->TLS.SetPrivKey(AdoptPKey(key->release())));
  EXPECT_NE(opts->TLS.PubKey, nullptr);
  EXPECT_EQ(Mode(certdir), 0700u);
  EXPECT_EQ(Mode(certdir + "/acme.key"), 0600u);
  EXPECT_EQ(Read(certdir + "/acme.key"), pem);
  // With a certdir the values go into separate files, so the single certificate file must not
  // appear.
  EXPECT_FALSE(fs::exists(dir.path() + "/conf/acme.certs"));

  // A second program starts from the files alone, which shows that the saved key is found and
  // parsed again without anything left in memory.
  OptionsProgram again;
  ASSERT_FALSE(again.Start(dir.path() + "/conf/vesk.yaml"));
  ASSERT_TRUE(again.Load().ok());
  auto reread = again.Options();
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  ASSERT_NE(reread->TLS.PrivKey, nullptr);
  EXPECT_EQ(tools::PKeyToPEM(reread->TLS.PrivKey.get()).value(), pem);
}

// A key given inline, or by a flag, has nowhere to be saved.
TEST(TLSOptionsFileSaver, InlineAndFlagValuesAreReadOnly) {
  TempDir dir;
  OptionsProgram p;
  const std::string cert = CertPEM();
  const std::string csr = testutils::MakeCSR(testutils::MakeKey(), "acme");
  const std::string csr_path = dir.Write("given.csr", csr);
  // Two read-only origins are set up at once: the certificate stands inline in the main file, and
  // the request comes from a path given by a flag.
  ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", "account-name: acme\n" + Entry("tls.certificate", cert)),
                       {"--tls.csr", csr_path}));
  auto saver = p.Load();
  ASSERT_TRUE(saver.ok()) << saver.error().message();
  auto opts = p.Options();
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  // Being read-only limits saving, not reading: both values are loaded as usual.
  EXPECT_FALSE(opts->TLS.Certificate.empty());
  EXPECT_FALSE(opts->TLS.CSR.empty());
  opts->TLS.TLSSaver = saver.value();
  const std::string certfile = dir.path() + "/acme.certs";
  for (const char* key : {"tls.certificate", "tls.csr"}) {
    // "x" is no valid certificate or request, yet the error is about where the value came from, so
    // the setters do not parse what they are given.
    vesk::utils::Error err = std::string(key) == "tls.csr" ? opts->TLS.SetCSR("x") : opts->TLS.SetCertificate("x");
    ASSERT_TRUE(err) << key;
    EXPECT_EQ(err.message(), "Entry '" + std::string(key) +
                                 "' is read-only. Try removing it from the main configuration file and put it in '" +
                                 certfile + "'");
  }
  // The value in memory is replaced all the same; nothing was written.
  EXPECT_EQ(opts->TLS.CSR, "x");
  EXPECT_FALSE(fs::exists(certfile));
  // The flag named a real file, and that file must still hold what the user put there.
  EXPECT_EQ(Read(csr_path), csr);
}

// The certificate file is rewritten in its own order: a changed key stays
// in place, a new one goes last, keys it does not know are kept, and a
// file that was readable by others ends 0600.
TEST(TLSOptionsFileSaver, CertFileKeepsUnknownKeysAndOrder) {
  TempDir dir;
  const std::string old_csr = testutils::MakeCSR(testutils::MakeKey(), "old");
  const std::string certfile =
      dir.Write("acme.certs", "zz-note: keep me\n" + Entry("tls.csr", old_csr) + "aa: '01'\n");
  ::chmod(certfile.c_str(), 0644);
  OptionsProgram p;
  ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", "account-name: acme\n")));
  auto saver = p.Load();
  ASSERT_TRUE(saver.ok()) << saver.error().message();
  auto opts = p.Options();
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  // The options hold DER bytes while the files hold PEM, hence the conversion on each comparison
  // and before each setter call.
  EXPECT_EQ(opts->TLS.CSR, tools::ParsePEM("CERTIFICATE REQUEST", old_csr).value());
  opts->TLS.TLSSaver = saver.value();

  const std::string new_csr = testutils::MakeCSR(testutils::MakeKey(), "new");
  const std::string cert = CertPEM(), ca1 = CertPEM(), ca2 = CertPEM();
  ASSERT_FALSE(opts->TLS.SetCSR(tools::ParsePEM("CERTIFICATE REQUEST", new_csr).value()));
  // An empty value is saved as a key with an empty text, not left out. Further down it is read
  // back as no certificate, without an error.
  ASSERT_FALSE(opts->TLS.SetCertificate(""));
  ASSERT_FALSE(opts->TLS.SetRootCAs(
      {tools::ParsePEM("CERTIFICATE", ca1).value(), tools::ParsePEM("CERTIFICATE", ca2).value()}));
  EXPECT_EQ(Mode(certfile), 0600u);

  YAML::Node root = YAML::LoadFile(certfile);
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.Scalar());
  // The old request is replaced in second place, between the two unknown keys. The certificate and
  // the roots are new, so they follow "aa" in the order in which they were set.
  EXPECT_EQ(keys, (std::vector<std::string>{"zz-note", "tls.csr", "aa", "tls.certificate", "tls.rootca"}));
  EXPECT_EQ(root["zz-note"].Scalar(), "keep me");
  // '01' was quoted in the file, and the rewrite must not turn it into the number 1.
  EXPECT_EQ(root["aa"].Scalar(), "01");
  EXPECT_EQ(root["tls.csr"].Scalar(), new_csr);
  EXPECT_EQ(root["tls.certificate"].Scalar(), "");
  // Every root is written; only the first is read back.
  EXPECT_EQ(root["tls.rootca"].Scalar(), ca1 + ca2);

  OptionsProgram again;
  ASSERT_FALSE(again.Start(dir.path() + "/vesk.yaml"));
  ASSERT_TRUE(again.Load().ok());
  auto reread = again.Options();
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  EXPECT_EQ(reread->TLS.CSR, tools::ParsePEM("CERTIFICATE REQUEST", new_csr).value());
  EXPECT_TRUE(reread->TLS.Certificate.empty());
  ASSERT_EQ(reread->TLS.RootCAs.size(), 1u);
  EXPECT_EQ(reread->TLS.RootCAs[0], tools::ParsePEM("CERTIFICATE", ca1).value());
}

TEST(COptionsFromConfig, TimeoutsStoreAndActorsInFileOrder) {
  TempDir dir;
  OptionsProgram p;
  // The keys are mixed on purpose: one with capitals, one that is a number, one with an empty
  // entry, and an order that is not alphabetical.
  ASSERT_FALSE(p.Start(dir.Write("vesk.yaml",
                                 "account-name: acme\n"
                                 "account-id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
                                 "nats-timeout: 2s\n"
                                 "tls:\n  timeout: 0.5\n"
                                 "actors:\n"
                                 "  zeta:\n    kind: emitter\n    roles: [a, b]\n"
                                 "    service:\n      type: demo.counter\n      settings:\n"
                                 "        Limit: 10\n        code: '10'\n"
                                 "  MyActor: {}\n"
                                 "  '7':\n    name: seven\n    status: enabled\n"
                                 "  alpha:\n    id: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n    kind: WORKER\n")));
  auto opts = p.Options();
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  // tls.timeout is a plain number of seconds, so 0.5 gives 500 ms, whereas nats-timeout is written
  // with its unit, "2s".
  EXPECT_EQ(opts->ConnOptions.timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(opts->NatsTimeout, std::chrono::seconds(2));
  EXPECT_FALSE(opts->ConnOptions.allow_reconnect);
  EXPECT_EQ(opts->ID.String(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // "persistent-store" is not set, so the path is the base directory with "/pstore.db" added.
  EXPECT_EQ(opts->PersistentStorePath, dir.path() + "/pstore.db");
  std::vector<std::string> names;
  for (const auto& a : opts->ActorList) names.push_back(a.Actor.name());
  // An actor's name falls back to its key in lower case, so MyActor becomes "myactor". The key '7'
  // has to bring a name of its own; a numeric key without one is refused.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "myactor", "seven", "alpha"}));
  EXPECT_NE(p.out->Contents().find("\"actor\":\"actors.zeta.kind\""), std::string::npos) << p.out->Contents();
  const ActorOptions& zeta = opts->ActorList[0];
  EXPECT_EQ(zeta.Actor.kind(), vesk::Actor_Kind_EMITTER);
  EXPECT_EQ(zeta.Actor.roles_size(), 2);
  EXPECT_EQ(zeta.Service.Type, "demo.counter");
  // Keys inside the settings are lower-cased too: "Limit" in the file is found as "limit". The
  // quoted flag below tells the number 10 from the text '10'.
  ASSERT_NE(zeta.Service.Settings.Find("limit"), nullptr);
  EXPECT_FALSE(zeta.Service.Settings.Find("limit")->quoted);
  EXPECT_TRUE(zeta.Service.Settings.Find("code")->quoted);
  // The entry "{}" sets nothing, so this is the kind an actor gets by default.
  EXPECT_EQ(opts->ActorList[1].Actor.kind(), vesk::Actor_Kind_CONSUMER);
  EXPECT_EQ(opts->ActorList[2].Actor.status(), vesk::Actor_Status_ENABLED);
  // The id is held as the 16 raw bytes of the UUID, not as its 36 characters of text.
  EXPECT_EQ(opts->ActorList[3].Actor.id().size(), 16u);

  // Without a value the connection waits 4 s; the store follows its key.
  OptionsProgram defaults;
  ASSERT_FALSE(
      defaults.Start(dir.Write("other/vesk.yaml", "account-name: acme\npersistent-store: " + dir.path() + "/s/\n")));
  auto d = defaults.Options();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ConnOptions.timeout, std::chrono::seconds(4));
  EXPECT_EQ(d->PersistentStorePath, dir.path() + "/s/pstore.db");
}

TEST(COptionsFromConfig, Refusals) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // The name check compares with the lower-cased key, so even an exact repeat of "MyActor" is
  // refused. "soon" fails as a number, while 1e30 is a number and fails only on its size.
  for (const Case& c : std::vector<Case>{
           {"actors:\n  MyActor:\n    name: MyActor\n", "Actor name inconsistent. Key is 'myactor', name is 'MyActor'"},
           {"actors:\n  '0':\n    kind: worker\n", "Actor 0 is missing a name"},
           {"actors:\n  a:\n    kind: boss\n", "Invalid Actor_Kind: boss"},
           {"actors:\n  a: 3\n", "Actor a: its entry must be a map"},
           {"account-id: nope\n", "invalid UUID"},
           {"tls.timeout: soon\n", "invalid number"},
           {"tls.timeout: 1e30\n", "tls.timeout: out of range: 1e30"},
           {"tls.csr: /nonexistent/acme.csr\n", "Not a file nor a PEM block: /nonexistent/acme.csr"},
       }) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    OptionsProgram p;
    ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", c.yaml)));
    // Load() is left out, since it would refuse these files for having no account name; building
    // the options does not ask for one.
    auto opts = p.Options();
    ASSERT_FALSE(opts.ok());
    EXPECT_NE(opts.error().message().find(c.error), std::string::npos) << opts.error().message();
  }
}

// A path whose file holds another block type passes the PEM read; the key
// parse then refuses it.
TEST(COptionsFromConfig, PrivateKeyFileOfAnotherType) {
  TempDir dir;
  const std::string path = dir.Write("not-a-key.pem", CertPEM());
  OptionsProgram p;
  ASSERT_FALSE(p.Start(dir.Write("vesk.yaml", "tls.private-key: " + path + "\n")));
  // The file holds a certificate, but for a path the type asked for is not compared, so the read
  // succeeds.
  EXPECT_TRUE(readPEM("EC PRIVATE KEY", path).ok());
  auto opts = p.Options();
  ASSERT_FALSE(opts.ok());
  EXPECT_NE(opts.error().message().find("failed to parse EC private key"), std::string::npos)
      << opts.error().message();
  // The same certificate given inline is refused at once, because there the block type is checked.
  auto inline_wrong = readPEM("EC PRIVATE KEY", CertPEM());
  ASSERT_FALSE(inline_wrong.ok());
  // rfind with position 0 matches only at the start, so the rest of the message, which follows
  // "got:", is left open.
  EXPECT_EQ(inline_wrong.error().message().rfind("Invalid pem block type. Expected EC PRIVATE KEY, got:\n", 0), 0u);
}

}  // namespace
}  // namespace vesk::client

namespace vesk::client {
namespace {

// A "-file" given directly lies in the working directory; one that does
// not exist yet is still where the first save goes, its folder made 0700.
TEST(LoadTLSOptionFiles, DirectFileRelativeToTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process. It is put back before each group of
  // assertions, because a failing ASSERT leaves the function and later tests would then run inside
  // a folder that has been removed.
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir.path() + "/work");
  fs::current_path(dir.path() + "/work");
  OptionsProgram p;
  vesk::utils::Error err = p.Start(dir.Write("conf/vesk.yaml", "account-name: acme\ntls.csr-file: keys/acme.csr\n"));
  auto saver = p.Load();
  fs::current_path(cwd);
  ASSERT_FALSE(err);
  ASSERT_TRUE(saver.ok()) << saver.error().message();
  // The cast gives access to SetCSR on the saver itself, so the save is tested without any
  // COptions in between.
  auto* kv = dynamic_cast<TLSKeyValueSaver*>(saver.value().get());
  ASSERT_NE(kv, nullptr);
  // The save runs in the same working directory as the load did, as it would in a program that
  // never changes it.
  fs::current_path(dir.path() + "/work");
  err = kv->SetCSR("der");
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Mode(dir.path() + "/work/keys"), 0700u);
  EXPECT_EQ(Mode(dir.path() + "/work/keys/acme.csr"), 0600u);
  // "der" shows that the saver wraps whatever bytes it gets in PEM without parsing them.
  EXPECT_EQ(Read(dir.path() + "/work/keys/acme.csr"), tools::EncodePEM("CERTIFICATE REQUEST", "der"));
  EXPECT_FALSE(fs::exists(dir.path() + "/conf/keys"));
}

TEST(TLSOptionsFileSaver, Refusals) {
  TempDir dir;
  const std::string blocker = dir.Write("plain", "x");
  // The saver is built directly from its map of entry to source. The first source has a plain file
  // where a folder is needed, and the second is of no known kind.
  TLSOptionsFileSaver saver({{"tls.csr", "file:" + blocker + "/acme.csr"}, {"tls.rootca", "elsewhere"}},
                            dir.path() + "/acme.certs");
  struct Case {
    const char* key;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"tls.csr", "certdir '" + blocker + "' is not a directory"},
           {"tls.rootca", "Unknown source type: elsewhere"},
           {"tls.key", "Unknown configuration entry: 'tls.key'"},
       }) {
    // Calling the saver looks the key up in that map first, so "tls.key", which is not in it, is
    // refused as an unknown entry whatever the value.
    vesk::utils::Error err = saver(c.key, "v");
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace vesk::client
