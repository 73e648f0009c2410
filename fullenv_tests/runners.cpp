// The client and gateway runners, and the set-up of the description's
// clients and gateways.
#include "fullenv_tests/runners.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "client/client.h"
#include "client/fromfile.h"
#include "fullenv_tests/failures.h"
#include "fullenv_tests/internal.h"
#include "utils/file.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

constexpr mode_t kRunnerFileMode = 0600;

// The format comes from a childTexts at run time, so fmt::runtime is needed to skip the
// compile-time check. With "client '{}' is not running" and "a" it gives "client 'a' is not
// running".
std::string Fmt1(const std::string& format, const std::string& name) {
  return fmt::format(fmt::runtime(format), name);
}

// A name that becomes part of one path element ("client-NAME").
Error CheckProgramName(const char* what, const std::string& name) {
  // A slash would turn the single directory "client-NAME" into a nested path or lead out of the
  // working directory, and a NUL byte would cut the path short in system calls.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Error::New(fmt::format("invalid {} name '{}': it names a file of the working directory", what, name));
  }
  return {};
}

// Callers test for a Bool first, so a scalar other than these three spellings counts as false.
bool IsTrue(const RawValue& v) { return v.scalar == "true" || v.scalar == "True" || v.scalar == "TRUE"; }

// The initializers follow the field order of childTexts. The last text is searched for in the
// child's output to tell that it serves, so it has to stay part of a line the program prints.
const childTexts kClientTexts{"client '{}' already running", "client '{}' is not running", "Client", "client-",
                              "vesk-client", "Now Running"};
const childTexts kHTTPTexts{"VeskHTTP '{}' already running", "HTTP '{}' is not running", "HTTP", "http-",
                            "vesk-http", "Serving on "};

}  // namespace

// ---- childRunner

childRunner::childRunner(std::string dirname, std::string configFile, std::string bin, std::string name,
                         logger::Logger log, std::vector<std::string> secrets, childTexts texts)
    : dirname_(std::move(dirname)),
      configFile_(std::move(configFile)),
      bin_(std::move(bin)),
      name_(std::move(name)),
      log_(std::move(log)),
      secrets_(std::move(secrets)),
      texts_(std::move(texts)) {}

childRunner::~childRunner() {
  // A child left running (a failed Shutdown) is never left behind.
  if (cmd_ && !cmd_->Reaped()) {
    // SIGKILL cannot be trapped, so the child gets no chance to clean up. Wait then reaps it and
    // joins its output readers.
    cmd_->Signal(SIGKILL);
    cmd_->Wait();
  }
}

// The config option precedes the subcommand: extra {"serve"} gives "--config PATH serve".
std::pair<std::string, std::vector<std::string>> childRunner::buildArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args{"--config", ConfigPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  return {bin_, args};
}

// Runs the program once to its end, for subcommands such as register. Its output is logged only on
// failure, with the secrets hidden, and the returned error keeps the original one as its cause.
Error childRunner::Run(const std::vector<std::string>& extra) const {
  auto [path, args] = buildArgs(extra);
  CmdRunner::Output r = RunCommand(path, args, dirname_);
  if (r.err) {
    CmdRunner hider;
    hider.Secrets = secrets_;
    log_.Error().Msgf("{}: {}", texts_.program, hider.hide(r.out));
    return Error::WithCause(fmt::format("could not run {} : {}", texts_.program, r.err.message()), r.err);
  }
  return {};
}

// Starts a child and, with waitReady, blocks until its ready line appears, both its outputs close,
// or kChildReadyLimit passes. Reaching the limit is not an error: a slow or silent child is taken
// as running. cmd_ and running_ change only on success, so a failed start leaves the runner
// stopped.
Error childRunner::startChild(const std::string& path, const std::vector<std::string>& args, bool waitReady) {
  auto child = std::make_shared<ChildProcess>(path, args, dirname_);
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    int ended = 0;  // pipes at their end
  };
  // Shared with the watcher, which the pipe threads keep calling for later lines after this
  // function has returned. A local on the stack would be gone by then.
  auto started = std::make_shared<Started>();
  const std::string readyLine = waitReady ? texts_.readyLine : std::string();
  LineWatcher watch = [started, readyLine](const std::string* line) {
    std::lock_guard lock(started->mu);
    if (line == nullptr) {
      ++started->ended;
    } else if (!readyLine.empty() && line->find(readyLine) != std::string::npos) {
      // The empty test comes first because find matches an empty text in every line.
      started->ready = true;
    } else {
      return;
    }
    started->cv.notify_all();
  };
  // The capture has to be in place before Start, as the pipes are handed to the child when it is
  // spawned.
  if (Error err = captureCmdOutputs(texts_.outputPrefix + name_, *child, log_, secrets_, watch)) return err;
  if (Error err = child->Start()) return err;
  bool ended = false;
  if (waitReady) {
    std::unique_lock lock(started->mu);
    // The predicate is tested before sleeping, so a ready line seen between Start and this wait is
    // not missed.
    started->cv.wait_for(lock, kChildReadyLimit, [&] { return started->ready || started->ended == 2; });
    // The ready line wins: a child that printed it and then closed both outputs still counts as
    // started, and its exit status comes out of stopChild.
    ended = !started->ready && started->ended == 2;
  }
  if (ended) {
    // Both outputs closed before it served: it has ended, or is about to.
    Error status = child->Wait();
    // Even status 0 is a failure here, since a serving program should not have ended.
    return Error::New(fmt::format("{} '{}' ended at its start: {}", texts_.program, name_,
                                  status ? status.message() : std::string("exit status 0")));
  }
  cmd_ = std::move(child);
  running_ = true;
  return {};
}

// Interrupts the child and waits for it on the calling thread, while a second thread escalates:
// SIGQUIT after one second, SIGKILL after one more. A child ignoring both milder signals is
// therefore killed about two seconds after the SIGINT. The exit failure passes through
// ignoreInterruptedError before it is returned.
Error childRunner::stopChild() {
  if (!running_) return Error::New(Fmt1(texts_.notRunning, name_));
  std::shared_ptr<ChildProcess> child = cmd_;
  if (!child) {
    running_ = false;
    return {};
  }
  const std::string& label = texts_.label;
  // ErrProcessDone only means that the child was reaped already, so the Wait below returns its
  // recorded result.
  if (Error err = child->Signal(SIGINT); err && !err.Is(ErrProcessDone)) {
    log_.Error().Msgf("Client '{}': failed to send os.Interrupt, got: {}", name_, err.message());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  auto kill = [&](const std::function<void()>& before) {
    Error err = child->SignalIf(SIGKILL, before);
    if (err && !err.Is(ErrProcessDone)) {
      log_.Error().Msgf("Client '{}': failed to send Kill(), got: {}", name_, err.message());
    }
  };
  // Each step acts only while the child is not reaped, and says so under
  // the child's lock: nothing is logged once the wait returned.
  std::thread escalation([&]() {
    // The lock is held except during the timed waits. Wait does not take it, so the child can
    // still be reaped while this thread signals, which is why the answer of SignalIf matters
    // below.
    std::unique_lock lock(mu);
    // True means the child ended in time and no stronger signal is needed.
    if (cv.wait_for(lock, std::chrono::seconds(1), [&] { return ended; })) return;
    Error err = child->SignalIf(SIGQUIT, [&] {
      log_.Error().Msgf("{} '{}' still running. Attempting a SIGQUIT", label, name_);
    });
    if (err.Is(ErrProcessDone)) return;
    if (err) {
      // Without a delivered SIGQUIT there is nothing to give the child time for, so the second
      // wait is skipped.
      kill([&] { log_.Error().Msgf("SIGQUIT failed with '{}', killing the process.", err.message()); });
      return;
    }
    if (cv.wait_for(lock, std::chrono::seconds(1), [&] { return ended; })) return;
    kill([&] { log_.Error().Msgf("{} '{}' still running. Killing it", label, name_); });
  });
  // Called without mu: holding it here would block the escalation, and a child ignoring SIGINT
  // would never end.
  Error err = child->Wait();
  {
    // Set under mu so that the change cannot fall between the thread's test of ended and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  // The thread uses mu, cv, ended and kill by reference, so it must finish before they go out of
  // scope.
  escalation.join();
  // Cleared whatever the exit status was, so a child that failed can be started again.
  running_ = false;
  cmd_.reset();
  return ignoreInterruptedError(err);
}

// ---- clientRunner

clientRunner::clientRunner(const FullEnv& env, clientSettings settings)
    : childRunner(env.dirname + "/client-" + settings.name, "vesk-client.yaml", env.binary("vesk-client"),
                  settings.name, env.log, [&] {
                    // The base is initialized before settings_, so settings is still whole here
                    // although it is moved from below. The client's own key and password join the
                    // environment's secrets, which are masked in the child's logged output.
                    auto s = env.secrets();
                    if (!settings.apikey.empty()) s.push_back(settings.apikey);
                    if (!settings.password.empty()) s.push_back(settings.password);
                    return s;
                  }(),
                  kClientTexts),
      settings_(std::move(settings)) {}

// Shutdown is called only for a started client, but Close in either case, because registering in
// process leaves a connection open without Startup. A child process is left to the base
// destructor.
clientRunner::~clientRunner() {
  if (inClient_) {
    if (running_) inClient_->Shutdown();
    inClient_->Close();
  }
}

// inClient_ is set last, so after a failed step it stays null and Start answers that the client
// was not set up.
Error clientRunner::setupInProcess() {
  auto opts = client::COptionsFromFile(ConfigPath(), vesk::Account::ACTOR, log_);
  if (!opts.ok()) return opts.error();
  auto c = client::NewClient(nullptr, *opts, log_);
  if (!c.ok()) return c.error();
  if (Error err = (*c)->CreateKey(false)) return err;
  if (Error err = (*c)->CreateCSR("localhost", "", settings_.name, false)) return err;
  inClient_ = *c;
  return {};
}

// Registers twice: the first call must leave the registration pending, then ctl accepts the
// account and each actor, and the second call must find it accepted. Needs inClient_, so
// setupInProcess has to succeed first.
Error clientRunner::registerInProcess(const CmdRunner& ctl) {
  client::Client& c = *inClient_;
  if (Error err = c.Connect()) return err;
  auto reg = c.Register();
  if (!reg.ok()) return reg.error();
  if (reg->registrationstatus() != vesk::Registration::PENDING) {
    return Error::New(fmt::format("invalid return from Register: {} (should be 'pending')",
                                  vesk::Registration::Status_Name(reg->registrationstatus())));
  }
  if (Error err = ctl.Run({"account", "accept", c.ID().String()})) return err;
  for (const auto& a : c.GetOptions().ActorList) {
    if (Error err = ctl.Run({"actor", "accept", a.Actor.name()})) return err;
  }
  reg = c.Register();
  if (!reg.ok()) return reg.error();
  if (reg->registrationstatus() != vesk::Registration::ACCEPTED) {
    return Error::New(fmt::format("invalid return from Register: {} (should be 'accepted')",
                                  vesk::Registration::Status_Name(reg->registrationstatus())));
  }
  // The new connection authenticates with the signed certificate.
  c.Close();
  return c.Connect();
}

// The same two registrations through the client program. The status is not read here, only whether
// each command succeeded, and the account and actor names come from the config file because the
// client lives in another process.
Error clientRunner::registerChild(const CmdRunner& ctl) {
  if (Error err = Run({"register"})) return err;
  auto opts = client::COptionsFromFile(ConfigPath(), vesk::Account::ACTOR, log_);
  if (!opts.ok()) return opts.error();
  log_.Info().Msgf("Accepting account {}", opts->Name);
  if (Error err = ctl.Run({"account", "accept", opts->Name})) return err;
  for (const auto& a : opts->ActorList) {
    log_.Info().Msgf("Accepting {}", a.Actor.name());
    if (Error err = ctl.Run({"actor", "accept", a.Actor.name()})) return err;
  }
  return Run({"register"});
}

Error clientRunner::Setup(const CmdRunner& ctl) {
  if (settings_.inProcess) {
    if (Error err = setupInProcess()) return err;
  }
  // An unregistered client skips the rest too: its API key and actor config are not applied.
  if (!settings_.register_) return {};
  if (Error err = settings_.inProcess ? registerInProcess(ctl) : registerChild(ctl)) return err;
  if (!settings_.apikey.empty()) {
    // The key never shows in a log line nor in an error.
    if (Error err = ctl.WithSecrets({settings_.apikey}).Run({"account", "set-apikey", settings_.name, settings_.apikey})) {
      return err;
    }
  }
  // One command per setting, as "key=value". The first failure returns, and the settings made
  // before it remain.
  for (const auto& [actor, entries] : settings_.actorConfig) {
    for (const auto& [key, value] : entries) {
      if (Error err = ctl.Run({"actor", "config", "set", actor, key + "=" + value})) return err;
    }
  }
  return {};
}

Error clientRunner::Start() {
  if (running_) return Error::New(Fmt1(texts_.alreadyRunning, name_));
  if (settings_.inProcess) {
    if (!inClient_) return Error::New(fmt::format("client '{}' was not set up", name_));
    if (Error err = inClient_->Startup(true)) return err;
    running_ = true;
    return {};
  }
  if (settings_.customVeskClient.empty()) {
    auto [path, args] = buildArgs({"serve"});
    return startChild(path, args, true);
  }
  // Split at white space only, with no quoting: prog -v 'a b' becomes the four words prog, -v, 'a
  // and b'. The first is the program, and the config option goes after the others, unlike in
  // buildArgs.
  std::vector<std::string> words;
  std::istringstream in(settings_.customVeskClient);
  for (std::string w; in >> w;) words.push_back(w);
  // A command line of blanks alone passes the empty() test above but yields no word, and words[0]
  // below needs one.
  if (words.empty()) return Error::New(fmt::format("client '{}': empty custom-vesk-client", name_));
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back("--config");
  args.push_back(ConfigPath());
  // Another command line logs what it likes: nothing to wait for.
  return startChild(words[0], args, false);
}

Error clientRunner::Stop() {
  if (!running_) return Error::New(Fmt1(texts_.notRunning, name_));
  if (settings_.inProcess) {
    // The client object is kept, so a later Start calls Startup on it without another Setup; the
    // destructor closes it.
    inClient_->Shutdown();
    running_ = false;
    return {};
  }
  return stopChild();
}

// ---- httpRunner

httpRunner::httpRunner(const FullEnv& env, std::string name, bool autostart)
    : childRunner(env.dirname + "/http-" + name, "vesk-http.yaml", env.binary("vesk-http"), name, env.log,
                  env.secrets(), kHTTPTexts),
      autostart_(autostart) {}

// The gateway asks for registration, its account is accepted under name_, and the second register
// runs with the acceptance in place.
Error httpRunner::Setup(const CmdRunner& ctl) {
  if (Error err = Run({"register"})) return err;
  log_.Info().Msgf("Accepting account {}", name_);
  if (Error err = ctl.Run({"account", "accept", name_})) return err;
  return Run({"register"});
}

Error httpRunner::Start() {
  if (running_) return Error::New(Fmt1(texts_.alreadyRunning, name_));
  auto [path, args] = buildArgs({"serve"});
  return startChild(path, args, true);
}

// ---- The environment's side

Error FullEnv::setupClients() {
  // Each client is written and set up before the next entry is read, and the gateways follow once
  // all clients are done. The first failure ends the set-up, leaving the earlier programs in
  // place. Nothing is started here.
  for (const auto& entry : options.Clients) {
    auto settings = writeClientConf(entry);
    if (!settings.ok()) return settings.error();
    if (Error err = setupClient(*settings)) return err;
  }
  for (const auto& entry : options.HTTP) {
    auto http = writeHTTPConf(entry);
    if (!http.ok()) return http.error();
    if (Error err = setupHTTP(http->first, http->second)) return err;
  }
  return {};
}

namespace {

// The "config" of each actor of an "actors" mapping, filed under the
// actor's name as known when the "config" field is met.
Error ActorConfigs(const RawValue& actors, clientSettings& s) {
  for (const auto& actor : actors.items) {
    if (!actor.key.IsText()) return Error::New("actors: an actor key is not a string");
    std::string name = actor.key.scalar;
    if (!actor.value.IsMap()) {
      return Error::New(fmt::format("actors.{}: expected a mapping, got {}", name, actor.value.TypeName()));
    }
    for (const auto& field : actor.value.items) {
      if (!field.key.IsText()) return Error::New(fmt::format("actors.{}: a key is not a string", actor.key.scalar));
      if (field.key.scalar == "name") {
        if (!field.value.IsText()) {
          return Error::New(
              fmt::format("actors.{}.name: expected a string, got {}", actor.key.scalar, field.value.TypeName()));
        }
        // Affects only a "config" that comes later in the mapping. For the key a, "name: b"
        // followed by "config" files the entries under b; with "config" first they go under a.
        name = field.value.scalar;
      } else if (field.key.scalar == "config") {
        if (!field.value.IsMap()) {
          return Error::New(
              fmt::format("actors.{}.config: expected a mapping, got {}", actor.key.scalar, field.value.TypeName()));
        }
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& kv : field.value.items) {
          if (!kv.key.IsText()) {
            return Error::New(fmt::format("actors.{}.config: a key is not a string", actor.key.scalar));
          }
          if (!kv.value.IsText()) {
            return Error::New(fmt::format("actors.{}.config.{}: expected a string, got {}", actor.key.scalar,
                                          kv.key.scalar, kv.value.TypeName()));
          }
          entries.emplace_back(kv.key.scalar, kv.value.scalar);
        }
        // A second config for the same name replaces the whole earlier list but keeps its
        // position. The order matters because Setup runs its commands in it.
        auto it = std::find_if(s.actorConfig.begin(), s.actorConfig.end(),
                               [&](const auto& p) { return p.first == name; });
        if (it != s.actorConfig.end()) {
          it->second = std::move(entries);
        } else {
          s.actorConfig.emplace_back(name, std::move(entries));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Splits a client's description in two: settings for the runner, and the config file for the
// program. Keys that only the runner understands are taken out of the file, while account-name and
// actors are read here and also kept.
Result<clientSettings> FullEnv::writeClientConf(const RawSettings& raw) {
  // Variables are applied first, so the name, the secrets and the directory below are built from
  // the substituted values.
  RawSettings entry = applyVars(raw, options.Vars);
  clientSettings s;
  RawSettings kept = RawValue::Map();
  for (const auto& item : entry.items) {
    bool removed = false;
    if (item.key.IsText()) {
      const std::string& key = item.key.scalar;
      const RawValue& v = item.value;
      // A known key with a value of another type matches no branch: it stays in the written file
      // and the runner keeps its default.
      const bool text = v.IsText(), flag = v.kind == RawValue::Kind::Bool;
      if (key == "account-name" && text) {
        s.name = v.scalar;
      } else if (key == "apikey" && text) {
        // Marked as removed, so neither the API key nor the password is written to the config file
        // under its own key.
        s.apikey = v.scalar, removed = true;
      } else if (key == "password" && text) {
        s.password = v.scalar, removed = true;
      } else if (key == "register" && flag) {
        s.register_ = IsTrue(v), removed = true;
      } else if (key == "autostart" && flag) {
        s.autostart = IsTrue(v), removed = true;
      } else if (key == "inprocess" && flag) {
        s.inProcess = IsTrue(v), removed = true;
      } else if (key == "custom-vesk-client" && text) {
        s.customVeskClient = v.scalar, removed = true;
      } else if (key == "actors" && v.IsMap()) {
        if (Error err = ActorConfigs(v, s)) return err;
      }
    }
    if (!removed) kept.items.push_back(item);
  }
  if (Error err = CheckProgramName("client account", s.name)) return err;
  // This directory and the file name below must match those the clientRunner constructor builds,
  // or the program is given a config path that does not exist.
  const std::string dir = dirname + "/client-" + s.name;
  if (Error err = MakeDir(dir, true)) return err;
  auto yaml = marshalSettings(kept);
  if (!yaml.ok()) return yaml.error();
  if (Error err = utils::WriteFileAtomic(dir + "/vesk-client.yaml", *yaml, kRunnerFileMode)) return err;
  return s;
}

// Unlike a client's entry, a gateway's is written whole, autostart included; only the name and
// that flag are picked out. A gateway without the flag gets true.
Result<std::pair<std::string, bool>> FullEnv::writeHTTPConf(const RawSettings& entry) {
  std::string name;
  bool autostart = true;
  for (const auto& item : entry.items) {
    if (!item.key.IsText()) continue;
    if (item.key.scalar == "account-name" && item.value.IsText()) name = item.value.scalar;
    if (item.key.scalar == "autostart" && item.value.kind == RawValue::Kind::Bool) autostart = IsTrue(item.value);
  }
  if (Error err = CheckProgramName("gateway account", name)) return err;
  // Has to agree with the directory and file name in the httpRunner constructor.
  const std::string dir = dirname + "/http-" + name;
  if (Error err = MakeDir(dir, true)) return err;
  auto yaml = marshalSettings(entry);
  if (!yaml.ok()) return yaml.error();
  if (Error err = utils::WriteFileAtomic(dir + "/vesk-http.yaml", *yaml, kRunnerFileMode)) return err;
  return std::make_pair(name, autostart);
}

Error FullEnv::setupClient(const clientSettings& settings) {
  auto runner = std::make_shared<clientRunner>(*this, settings);
  // Recorded before Setup, so the runner can be found under its name even when its set-up fails.
  programs[settings.name] = runner;
  if (Error err = runner->Setup(VeskCtl)) return err;
  // Comes after Setup, when the account of a registering client has been accepted.
  if (!settings.password.empty()) return setPassword(settings.name, settings.password);
  return {};
}

Error FullEnv::setupHTTP(const std::string& name, bool autostart) {
  auto runner = std::make_shared<httpRunner>(*this, name, autostart);
  // Clients and gateways share this map under their bare names, so a gateway needs a name that no
  // client uses.
  programs[name] = runner;
  return runner->Setup(VeskCtl);
}

}  // namespace vesk::fullenv
