// The set-up of an environment and the managed programs' lifecycle.
#include "fullenv_tests/fullenv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "client/client.h"
#include "client/fromfile.h"
#include "client/services.h"
#include "fullenv_tests/failures.h"
#include "fullenv_tests/internal.h"
#include "utils/file.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

// Without parents a directory that is already there is an error, which callers rely on to notice a
// reused folder or a name given twice. With parents, directories already there are accepted.
Error MakeDir(const std::string& path, bool parents, mode_t mode) {
  if (!parents) {
    if (::mkdir(path.c_str(), mode) != 0) return Error::New(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    return {};
  }
  std::string at;
  // Makes one level per round: "/a/b" is built up as "/", "/a", "/a/b".
  for (const auto& part : fs::path(path)) {
    at = (fs::path(at) / part).string();
    // The root needs no making, and a trailing slash gives an empty last part.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(at.c_str(), mode) == 0) continue;
    struct stat st{};
    // stat follows links, so a link to a directory counts as one; a plain file in the way is an
    // error.
    if (errno == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error::New(fmt::format("mkdir {}: {}", at, errno == EEXIST ? "not a directory" : std::strerror(errno)));
  }
  return {};
}

// For names that become a single part of a path. A slash would lead into another folder, and a
// zero byte would cut the path short in the system call.
Error CheckPathName(const char* what, const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..") {
    return Error::New(fmt::format("invalid {} name '{}': it names a file of the working directory", what, name));
  }
  return {};
}

// log copies from the member options, not from opts, which has been moved from by then. This needs
// options to be declared before log in the struct.
FullEnv::FullEnv(std::string name, Options opts)
    : basename(std::move(name)), options(std::move(opts)), log(options.Logger) {}

FullEnv::~FullEnv() { Close(); }

Result<std::string> FullEnv::marshalSettings(const RawValue& value) const {
  return MarshalRawValue(applyVars(value, options.Vars));
}

Error FullEnv::Init() {
  // The steps return from a lambda so that every failure meets the one Close below. The order
  // matters: SetupDB records the DSN that CreateEnv writes into veskd.yaml, and SetupServer has
  // the daemon running before the control tool, the clients and the pipelines use it.
  Error err = [&]() -> Error {
    if (Error e = SetupDB()) return e;
    if (Error e = CreateEnv()) return e;
    if (Error e = SetupFiles()) return e;
    if (Error e = SetupInternalActors()) return e;
    if (Error e = SetupServer()) return e;
    if (Error e = SetupCtl()) return e;
    if (Error e = setupClients()) return e;
    return setupPipelines();
  }();
  // Close works once only, so the destructor does nothing more after a failed Init.
  if (err) Close();
  return err;
}

Error FullEnv::CreateEnv() {
  std::string dir;
  if (!options.TargetDir.empty()) {
    std::error_code ec;
    // The absolute form keeps dirname valid whatever directory a later step or child runs in.
    fs::path abs = fs::absolute(options.TargetDir, ec);
    if (ec) return Error::New(fmt::format("{}: {}", options.TargetDir, ec.message()));
    dir = abs.lexically_normal().string();
    // Normalizing keeps a trailing slash: "/tmp/d/" becomes "/tmp/d" here, while the root "/"
    // stays as it is.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / ("vesk-fullenv-tests-" + basename + "--XXXXXX")).string();
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Error::New(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
    }
    dir = tmpl;
  }
  // Also makes a target directory that does not exist yet, since all parents are created on the
  // way.
  if (Error err = MakeDir(dir + "/certs/veskd", true)) return err;
  log.Info().Msgf("Fullenv working dir created: {}", dir);
  // Set before the setupCtl calls below, which build their paths from it.
  dirname = dir;

  auto conf = marshalSettings(options.Veskd);
  if (!conf.ok()) return conf.error();
  if (Error err = utils::WriteFileAtomic(dir + "/veskd.yaml", *conf, kFileMode)) return err;

  Veskd = CmdRunner{dir, binary("veskd"), {"--config", dir + "/veskd.yaml", "--cert-dir", dir + "/certs/veskd"},
                    client::NewPrefixedLogger("-- veskd ", log), secrets()};

  // The "ctl" account must exist even when the description leaves it out: SetupCtl and
  // setupPipelines run through VeskCtl, and directCtl reads its configuration file.
  bool has_ctl = false;
  for (const auto& c : options.Ctl) {
    if (Error err = setupCtl(c.Name)) return err;
    has_ctl = has_ctl || c.Name == "ctl";
  }
  if (!has_ctl) return setupCtl("ctl");
  return {};
}

Error FullEnv::setupCtl(const std::string& name) {
  if (Error err = CheckPathName("control-tool account", name)) return err;
  const bool main = name == "ctl";
  // "ctl" gets D/ctl, another account such as "ops" gets D/ctl-ops.
  const std::string dir = main ? dirname + "/ctl" : dirname + "/ctl-" + name;
  // Fails when the folder is there already, so an account listed twice or a reused working
  // directory stops the set-up.
  if (Error err = MakeDir(dir, false)) return err;
  // The name written as a YAML scalar: a name with YAML syntax in it
  // stays one value.
  auto scalar = MarshalRawValue(RawValue::Text(name));
  if (!scalar.ok()) return scalar.error();
  const std::string conf = dir + "/veskctl.yaml";
  // The daemon's URL too: the password step reads this file alone.
  auto url = MarshalRawValue(RawValue::Text(daemonURL()));
  if (!url.ok()) return url.error();
  if (Error err = utils::WriteFileAtomic(conf, "account-name: " + *scalar + "\nnats-url: " + *url + "\n", kFileMode)) {
    return err;
  }
  CmdRunner runner{dir, binary("veskctl"), {"--config", conf},
                   client::NewPrefixedLogger(main ? "-- veskctl --" : "-- veskctl " + name + " --", log), secrets()};
  if (main) {
    VeskCtl = std::move(runner);
  } else {
    ExtraVeskCtl[name] = std::move(runner);
  }
  return {};
}

Error FullEnv::SetupFiles() {
  const fs::path base =
      options.ConfigFilePath.empty() ? fs::path(".") : fs::path(options.ConfigFilePath).parent_path();
  // Entries without a copy or without a source are skipped, not refused.
  for (const auto& f : options.Files) {
    if (!f.Copy || f.Copy->Source.empty()) continue;
    // The parent path of a bare "env.yaml" is empty, hence the fallback to the current directory.
    // An absolute source replaces the base altogether.
    const fs::path source = (base.empty() ? fs::path(".") : base) / f.Copy->Source;
    const fs::path target = f.Copy->Target.empty() ? source.filename() : fs::path(f.Copy->Target);
    // The copy stays inside the working directory.
    const fs::path rel = target.lexically_normal();
    // Tested on the normalized path, so "a/../../x" shows up as "../x" and is refused, as is
    // "a/..", which shrinks to ".".
    if (target.is_absolute() || rel.empty() || *rel.begin() == ".." || rel == ".") {
      return Error::New(fmt::format("copy target '{}' is outside the working directory", target.string()));
    }
    const fs::path dest = fs::path(dirname) / rel;
    std::error_code ec;
    if (!fs::exists(dest.parent_path(), ec)) {
      // Copy targets' folders take the file-creation mask, as any folder.
      if (Error err = MakeDir(dest.parent_path().string(), true, 0777)) return err;
    }
    // Copies what a link points to, so the result is a regular file.
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return Error::New(fmt::format("copy {} to {}: {}", source.string(), dest.string(), ec.message()));
    // Owner only; an executable stays executable.
    const auto perms = fs::status(source, ec).permissions();
    // A source with mode 0755 ends as 0700, one with 0644 as 0600.
    const auto owner = (fs::perms::owner_exec & perms) != fs::perms::none ? fs::perms::owner_all
                                                                             : fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(dest, owner, ec);
    if (ec) return Error::New(fmt::format("chmod {}: {}", dest.string(), ec.message()));
    log.Info().Msgf("Copied {} to {}", source.string(), dest.string());
  }
  return {};
}

Error FullEnv::SetupCtl() {
  // A refused acceptance is raised by must, a failed control-tool run is returned directly;
  // catcher makes both a returned error.
  return catcher([&]() -> Error {
    if (Error err = VeskCtl.Run({"key", "generate"})) return err;
    if (Error err = VeskCtl.Run({"register"})) return err;
    must(Veskd.Run({"account", "accept", "ctl"}));
    if (Error err = VeskCtl.Run({"register"})) return err;
    // The further accounts go through the same four runs, in the order of their names, as the map
    // is sorted.
    for (const auto& [name, runner] : ExtraVeskCtl) {
      if (Error err = runner.Run({"key", "generate"})) return err;
      if (Error err = runner.Run({"register"})) return err;
      must(Veskd.Run({"account", "accept", name}));
      if (Error err = runner.Run({"register"})) return err;
    }
    // Passwords come last because setPassword connects as "ctl" and looks the other account up in
    // the account list.
    for (const auto& c : options.Ctl) {
      if (c.Password.empty()) continue;
      if (Error err = setPassword(c.Name, c.Password)) return err;
    }
    return {};
  });
}

std::string FullEnv::daemonURL() const {
  // Reads a setting as the daemon's file will hold it, with the variables applied. A missing or
  // empty value gives the default.
  auto text = [&](std::string_view key, std::string def) {
    auto v = mapSliceGet(options.Veskd, key);
    if (!v.ok() || !*v || (*v)->scalar.empty()) return def;
    auto applied = applyVars(**v, options.Vars);
    return applied.scalar.empty() ? def : applied.scalar;
  };
  std::string host = text("nats.host", "localhost");
  // A daemon listening on every address is reached on this host.
  if (host == "0.0.0.0" || host == "::" || host == "[::]") host = "localhost";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "nats://" + host + ":" + text("nats.port", "4222");
}

Result<std::shared_ptr<client::Client>> FullEnv::directCtl() const {
  return client::ClientFromFile(dirname + "/ctl/veskctl.yaml", vesk::Account::USER, options.LoggerOutput, log);
}

Error FullEnv::setPassword(const std::string& name, const std::string& password) {
  auto c = directCtl();
  if (!c.ok()) return c.error();
  std::shared_ptr<client::Client> ctl = *c;
  // Closes the client on every return below, a failed Connect included. It is declared after ctl,
  // so it runs while the client still exists.
  struct Closer {
    client::Client& c;
    ~Closer() { c.Close(); }
  } closer{*ctl};
  if (Error err = ctl->Connect()) return err;
  auto accounts = ctl->AccountList();
  if (!accounts.ok()) return accounts.error();
  for (const auto& a : *accounts) {
    if (a.name() != name) continue;
    auto stubs = ctl->Control();
    if (!stubs || !stubs->Account) return client::ErrNotConnected;
    control::AccountPasswordSetRequest req;
    req.set_accountid(a.id());
    req.set_password(password);
    return stubs->Account->PasswordSet(req);
  }
  return {};
}

Error FullEnv::setupPipelines() {
  return catcher([&]() -> Error {
    const std::string dir = dirname + "/pipelines";
    // Not with parents: a second run over the same directory fails here.
    must(MakeDir(dir, false));
    const PipelineEntries* entries = &options.Pipelines;
    // With both lists given, Graphs is ignored without a message.
    if (options.Pipelines.empty() && !options.Graphs.empty()) {
      log.Info().Msg("Warning: 'graphs:' is deprecated, please use 'pipelines:'");
      entries = &options.Graphs;
    }
    for (const auto& [key, settings] : *entries) {
      // Marshalled directly and not through marshalSettings, so a "$NAME" in a pipeline stays as
      // written.
      auto yaml = MarshalRawValue(settings);
      must(yaml.ok() ? Error() : yaml.error());
      std::string rest = key, status = "active", version = "0";
      // The status is cut off first, so a dash in it is not taken for the version. "P-1#inactive"
      // gives P, 1 and inactive; plain "Q" gives Q, 0 and active.
      if (auto hash = rest.find('#'); hash != std::string::npos) {
        status = rest.substr(hash + 1);
        rest.resize(hash);
      }
      std::string name = rest;
      // Only the first dash separates: "S-1-b" is version "1-b" of S.
      if (auto dash = rest.find('-'); dash != std::string::npos) {
        name = rest.substr(0, dash);
        version = rest.substr(dash + 1);
      }
      // Must come before the name is used in a file path.
      must(CheckPathName("pipeline", name));
      // Versions of one pipeline share a file: "P-2" overwrites what "P-1" wrote. That works
      // because each save runs before the next entry is written.
      const std::string file = dir + "/" + name + ".yaml";
      must(utils::WriteFileAtomic(file, *yaml, kFileMode));
      if (Error err = VeskCtl.Run({"pipeline", "save", name, version, file})) return err;
      // Another status, such as "draft", causes no status run; the pipeline stays as the save left
      // it.
      if (status == "active" || status == "inactive") {
        if (Error err = VeskCtl.Run({"pipeline", "status", name, version, "--" + status})) return err;
      }
    }
    return {};
  });
}

Error FullEnv::Startup() {
  std::vector<std::shared_ptr<program>> order;
  for (const auto& [name, p] : programs) order.push_back(p);
  // Stable, so programs of equal priority start in the order of their names.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a->Settings().Priority < b->Settings().Priority; });
  for (const auto& p : order) {
    if (!p->Settings().Autostart) continue;
    // Programs started before the failure are already in runningPrograms, so Shutdown or Close
    // still stops them.
    if (Error err = p->Start()) return err;
    runningPrograms.push_back(p);
  }
  return {};
}

Error FullEnv::Shutdown() {
  while (!runningPrograms.empty()) {
    std::shared_ptr<program> p = runningPrograms.back();
    // Taken off the list before Stop, so a program that fails to stop cannot keep the loop going.
    runningPrograms.pop_back();
    assertNoError(p->Stop());
  }
  return {};
}

Result<std::string> FullEnv::ClientConfig(const std::string& name) const {
  if (auto it = programs.find(name); it != programs.end()) {
    std::string path = it->second->ClientConfigPath();
    // A gateway has an empty path and falls through to the error for unknown names.
    if (!path.empty()) return path;
  }
  return Error::New(fmt::format("no such client: {}", name));
}

void FullEnv::Close() {
  if (closed_) return;
  // Set before any work, so a repeated call, the destructor's among them, returns at once.
  closed_ = true;
  assertNoError(Shutdown());
  // In-process clients close their connections before the daemon goes.
  programs.clear();
  assertNoError(StopVeskd());
  // Released only after the daemon has been stopped, so another environment waiting for the lock
  // does not empty the database under it. dblock is null when no lock was made.
  if (!options.NoDBLock && dblock && dblock->Held()) {
    if (Error err = dblock->Unlock()) log.Error().Msgf("Error releasing lock: {}", err.message());
  }
  // Registering a type twice raises, so the types are given back for the next environment in this
  // process.
  for (const auto& type : actorServices) client::UnregisterActorService(type);
  actorServices.clear();
  if (t && tFailed && tFailed()) log.Info().Msgf("Test failed. All the files can be found in {}", dirname);
}

}  // namespace vesk::fullenv
