/*
 * Turns the configuration of a client program into the COptions it runs with. DefineAndBindFlags
 * declares the command-line flags and the keys that exist only in the file; COptionsFromConfig
 * then reads the values, passes each actor's subtree to ReadActor, loads the PEM material and
 * opens the persistent store. MissingCertificate looks at the finished options and explains why an
 * account cannot log in yet. Failures come back as Error values, and the first one ends the work.
 */
#include "client/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <set>

#include "client/api/enum_text.h"
#include "client/store.h"
#include "client/tools/keys.h"
#include "config/command.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// Accepts one optional sign and then at least one digit: "7" and "-12" pass, "", "+" and "1.5" do
// not. Nothing is converted, so a long row of digits cannot overflow.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first key below a value, in file order ("actors.a.kind").
std::string FirstLeafKey(std::string key, const config::Value* v) {
  // Follows the first entry of each map and adds its key before stepping down. An empty map ends
  // the walk like a scalar does, so front() is never called on an empty map.
  while (v->IsMap() && !v->map.empty()) {
    key += "." + v->map.front().first;
    v = &v->map.front().second;
  }
  return key;
}

}  // namespace

// Each row of the table gives one flag, bound to its configuration key with a type. A row without
// a default becomes a switch that takes no value; an empty default still makes an option with a
// value, but no default text is set for it.
Error DefineAndBindFlags(config::Config& cfg, CLI::App& app) {
  struct Flag {
    const char* key;
    const char* names;
    config::Type type;
    const char* def;  // nullptr: a switch
    const char* usage;
  };
  static const Flag flags[] = {
      {"nats-url", "-u,--nats-url", config::Type::Text, "nats://localhost:4222", "NATS url"},
      {"nats-timeout", "--nats-timeout", config::Type::Duration, "0s", "NATS Timeout"},
      {"account-id", "--account-id", config::Type::Text, "", "Account ID"},
      {"account-name", "--account-name", config::Type::Text, "", "Account Name"},
      {"tls.private-key", "--tls.private-key", config::Type::Text, "", "Private key (a path or a PEM encoded key)"},
      {"tls.certificate", "--tls.certificate", config::Type::Text, "", "Certificate (a path or a PEM encoded cert)"},
      {"tls.csr", "--tls.csr", config::Type::Text, "", "CSR (a path or a PEM encoded CSR)"},
      {"tls.timeout", "--tls.timeout", config::Type::Float, "4", "TLS Timeout"},
      {"force-start", "--force-start", config::Type::Bool, nullptr,
       "Enable force start (stay up even if the server is not reachable on start)"},
      {"no-reconnect", "--no-reconnect", config::Type::Bool, nullptr,
       "Disable auto-reconnect and shutdown as soon as any connection error occurs"},
      {"sentry.dsn", "--sentry.dsn", config::Type::Text, "", "Sentry DSN"},
  };
  // Read by LoadTLSOptionFiles and COptionsFromConfig without a flag.
  cfg.AllowKeys({"hostname", "persistent-store", "tls.rootca", "tls.certdir", "tls.certfile", "tls.private-key-file",
                 "tls.certificate-file", "tls.csr-file", "tls.rootca-file", "actors.*.name", "actors.*.id",
                 "actors.*.kind", "actors.*.status", "actors.*.roles", "actors.*.service.type",
                 "actors.*.service.settings.>",
                 // The full-environment runner keeps an actor's daemon-side
                 // configuration in the file it writes.
                 "actors.*.config.>"});
  for (const Flag& f : flags) {
    try {
      CLI::Option* opt = f.def == nullptr ? app.add_flag(f.names, f.usage) : app.add_option(f.names, f.usage);
      if (f.def != nullptr && *f.def != '\0') opt->default_str(f.def);
      config::BindTyped(cfg, f.key, opt, f.type);
    } catch (const CLI::Error& e) {
      return Error::New(fmt::format("could not define the flag '{}': {}", f.key, e.what()));
    }
  }
  return {};
}

// Gives no error when there is something to log in with: a certificate, a password, or a token
// that begins with "session#". A token of another form does not count. Otherwise a CSR in the
// options separates the account that has asked and waits for the operator from the one that has
// not registered.
Error MissingCertificate(const COptions& o, const std::string& where, std::string_view program) {
  if (!o.TLS.Certificate.empty() || !o.ConnOptions.password.empty() || o.ConnOptions.token.rfind("session#", 0) == 0) {
    return {};
  }
  if (!o.TLS.CSR.empty()) {
    return Error::New(fmt::format(
        "the account \"{0}\" has no certificate yet: its registration is PENDING until the operator accepts it "
        "(veskd --config <veskd.yaml> account accept \"{0}\", or veskctl account accept \"{0}\"); "
        "then run '{1} register' again to fetch the certificate",
        o.Name, program));
  }
  return Error::New(fmt::format(
      "no certificate found in {} for the account \"{}\": run '{} register' to ask for one "
      "(the operator then accepts it), or set 'tls.certificate-file' to where it is",
      where, o.Name, program));
}

Result<std::string> readPEM(std::string_view type, std::string_view value) { return tools::ReadPEM(type, value); }

// Reads one actor from its own subtree, so the keys here are relative ("name", not
// "actors.a.name"). Fields missing from the configuration stay unset in the message instead of
// getting a default.
Result<ReadActorResult> ReadActor(const config::Config& actor_cfg, const std::string& actor_key) {
  ReadActorResult r;
  std::string name = actor_cfg.GetString("name");
  // A numeric key cannot serve as a name, so entry "0" must bring one. Any other key is the name:
  // "a" without a name gives "a", and "a" with the name "b" is refused.
  if (IsDecimalInteger(actor_key)) {
    if (name.empty()) return Error::New(fmt::format("Actor {} is missing a name", actor_key));
  } else if (!name.empty() && name != actor_key) {
    return Error::New(fmt::format("Actor name inconsistent. Key is '{}', name is '{}'", actor_key, name));
  }
  r.Actor.set_name(name.empty() ? actor_key : name);

  std::string id = actor_cfg.GetString("id");
  if (!id.empty()) {
    api::UUID u;
    if (auto err = u.SetString(id)) return err;
    r.Actor.set_id(u.ToBytes());
  }
  std::string kind = actor_cfg.GetString("kind");
  if (!kind.empty()) {
    // The starting value only initialises the variable. It is never stored by itself, because a
    // text that UnmarshalText refuses ends the function first; the status below works the same
    // way.
    vesk::Actor_Kind k = vesk::Actor_Kind_CONSUMER;
    if (auto err = api::UnmarshalText(kind, &k)) return err;
    r.Actor.set_kind(k);
  }
  std::string status = actor_cfg.GetString("status");
  if (!status.empty()) {
    vesk::Actor_Status s = vesk::Actor_Status_PENDING;
    if (auto err = api::UnmarshalText(status, &s)) return err;
    r.Actor.set_status(s);
  }
  for (const auto& role : actor_cfg.GetStringSlice("roles")) r.Actor.add_roles(role);
  r.ServiceType = actor_cfg.GetString("service.type");
  // Missing or null settings thus become an empty map, and whoever reads the result finds a map in
  // every case.
  r.Settings.kind = config::Value::Kind::Map;
  if (auto settings = actor_cfg.Get("service.settings"); settings && !settings->IsNull()) {
    if (!settings->IsMap()) {
      return Error::New(fmt::format("Actor {}: 'service.settings' must be a map", r.Actor.name()));
    }
    r.Settings = *settings;
  }
  return r;
}

// Reads plain values first, then the actors, then keys and certificates. The store is opened last,
// so a configuration refused earlier never gets that far.
Result<COptions> COptionsFromConfig(const config::Config& cfg, vesk::Account_Type type, const std::string& base_dir,
                                    const logger::Logger& log) {
  COptions o;
  o.Name = cfg.GetString("account-name");
  o.ForceStart = cfg.GetBool("force-start");
  o.NoReconnect = cfg.GetBool("no-reconnect");
  // A malformed time-out is refused rather than read as zero.
  if (cfg.Get("nats-timeout")) {
    auto d = cfg.GetDurationE("nats-timeout");
    if (!d.ok()) return d.error();
    o.NatsTimeout = d.value();
  }
  o.ConnOptions.url = cfg.GetString("nats-url");
  double tls_timeout = 4;
  // A missing key or a blank text keeps the 4 seconds set above; anything else has to be a valid
  // number.
  if (auto v = cfg.Get("tls.timeout"); v && !(v->IsScalar() && v->scalar.empty())) {
    auto f = cfg.GetFloat64E("tls.timeout");
    if (!f.ok()) return f.error();
    tls_timeout = f.value();
    // Past this the conversion to nanoseconds below is undefined.
    if (!std::isfinite(tls_timeout) || std::fabs(tls_timeout) > 1e9) {
      return Error::New("tls.timeout: out of range: " + cfg.GetString("tls.timeout"));
    }
  }
  // Fractions of a second survive because the value is scaled before it is cut to an integer: 2.5
  // becomes 2500000000 ns. The limit of 1e9 seconds gives 1e18 ns, which still fits into 64 bits.
  o.ConnOptions.timeout = std::chrono::duration_cast<busrpc::Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(tls_timeout * 1e9))));
  // The client's supervisor reconnects, not the NATS client.
  o.ConnOptions.allow_reconnect = false;
  o.Type = type;
  logger::Logger elog = log;
  // The handler holds its own copy of the logger, since it is called after this function has
  // returned and log is only a reference.
  o.ConnOptions.on_error = [elog](const std::string& subject, const std::string& error) {
    if (!subject.empty()) {
      elog.Error().Str("error", error).Str("subject", subject).Msg("nats Subscription error");
    } else {
      elog.Error().Str("error", error).Msg("nats error");
    }
  };

  if (std::string id = cfg.GetString("account-id"); !id.empty()) {
    if (auto err = o.ID.SetString(id)) return err;
  }

  // Actors in the order of the configuration file.
  if (auto actors = cfg.Get("actors"); actors && actors->IsMap()) {
    std::set<std::string> seen;
    for (const auto& [entry, value] : actors->map) {
      // An actor may be written as one map ("a") or as dotted entries ("a.kind", "a.name"). The
      // part before the first dot is the actor's key, and without a dot the whole entry is.
      std::string key = entry.substr(0, entry.find('.'));
      // ReadActor gets everything below "actors.<key>" at once, so the first entry of an actor
      // loads it and further ones are skipped. The actor keeps the place of its first entry.
      if (!seen.insert(key).second) continue;
      log.Info().Str("actor", FirstLeafKey("actors." + entry, &value)).Msg("Loading actor options");
      // Only an undotted entry has to be a map; the value of "a.kind" is rightly a scalar.
      if (key == entry && !value.IsMap()) return Error::New(fmt::format("Actor {}: its entry must be a map", key));
      auto a = ReadActor(cfg.Sub("actors." + key), key);
      if (!a.ok()) return a.error();
      ActorOptions ao;
      ao.Actor = std::move(a->Actor);
      ao.Service.Type = std::move(a->ServiceType);
      ao.Service.Settings = std::move(a->Settings);
      o.ActorList.push_back(std::move(ao));
    }
  }

  if (std::string v = cfg.GetString("tls.private-key"); !v.empty()) {
    log.Debug().Msg("Loading pkey");
    auto key = tools::ReadPEMPrivateKey(v);
    if (!key.ok()) return key.error();
    // No saver yet: this only keeps the public half in step.
    if (auto err = o.TLS.SetPrivKey(AdoptPKey(key->release()))) return err;
  }
  if (std::string v = cfg.GetString("tls.csr"); !v.empty()) {
    log.Debug().Msg("Loading CSR");
    auto der = readPEM("CERTIFICATE REQUEST", v);
    if (!der.ok()) return der.error();
    o.TLS.CSR = std::move(der.value());
  }
  if (std::string v = cfg.GetString("tls.certificate"); !v.empty()) {
    log.Debug().Msg("Loading certificate");
    auto der = readPEM("CERTIFICATE", v);
    if (!der.ok()) return der.error();
    o.TLS.Certificate = std::move(der.value());
  }
  if (std::string v = cfg.GetString("tls.rootca"); !v.empty()) {
    log.Debug().Msg("Loading RootCA");
    auto der = readPEM("CERTIFICATE", v);
    if (!der.ok()) return der.error();
    // The list is replaced by this one certificate, not extended.
    o.TLS.RootCAs = {std::move(der.value())};
  }
  o.SentryDSN = cfg.GetString("sentry.dsn");

  std::string dir = cfg.GetString("persistent-store");
  // The setting names a directory, not the file: "/var/x/../y" gives "/var/y/pstore.db". The path
  // is tidied as text only, without looking at the disk.
  if (dir.empty()) dir = base_dir;
  o.PersistentStorePath = (std::filesystem::path(dir) / "pstore.db").lexically_normal().string();
  auto store = FilePersistentStore::New(o.PersistentStorePath);
  if (!store.ok()) return store.error();
  o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(*store));
  return o;
}

}  // namespace vesk::client
