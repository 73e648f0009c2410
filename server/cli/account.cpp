// account accept|list|reject|reset-cert: account administration straight
// on the database, without a running daemon.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <iostream>

#include "client/api/enum_text.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "config/command.h"
#include "server/cli/cli.h"
#include "services/control/accounts.h"
#include "storage/sql/account.h"
#include "storage/sql/db/db.h"
#include "storage/sql/db/logger_sink.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "storage/sql/tx.h"
#include "utils/expire.h"
#include "utils/signals.h"
#include "utils/text.h"

namespace vesk::server::cli {

namespace {

// The parser writes into these, so they must outlive BuildAccountCommands. The actions don't read
// them directly: they go through Config() or the command's FlagString.
bool g_csr_hash = true;
bool g_cert_details = false;
std::string g_cert_expire = "1y";

utils::Context commandContext() {
  return utils::ContextWithSignals(utils::Context::Background(), {SIGINT, SIGTERM});
}

// Gives 1 after the usage when the reference is missing, else 0.
int needOneArgument(config::Command& cmd, const std::vector<std::string>& args) {
  // Actions that use args[0] call this first. Arguments after the first are ignored.
  if (!args.empty()) return 0;
  Logger().Error().Msgf("Not enough arguments; {} argument is required.", 1);
  std::cerr << cmd.UsageString();
  if (!std::cerr) Logger().Error().Msgf("Failed to print usage: {}", "write error");
  return 1;
}


// The raised failures of the storage (an unreachable database) end the
// command with status 1, logged like the others.
template <class F>
int guarded(F&& f) {
  // Opening the storage reports failure through a Result, but its later calls may throw, so the
  // actions run their database work in here. The callable gives the exit status, which is passed
  // on unchanged.
  try {
    return f();
  } catch (...) {
    utils::Error err = utils::ErrorFromException(std::current_exception());
    // The storage has logged it already.
    if (err.As<sqlstorage::TransactionNotStartedError>()) return 1;
    Logger().Error().Msgf("{}", err.message());
    return 1;
  }
}

}  // namespace

utils::Result<std::shared_ptr<storage::AccountStorage>> getAccountStorage() {
  const auto& cfg = Config();
  auto db = sqldb::NewDB("postgres", cfg.GetString("database.dsn"),
                         static_cast<int>(cfg.GetInt("database.max-connections")), 0,
                         std::make_shared<sqldb::LoggerSink>(Logger()));
  if (!db.ok()) return db.error();
  auto map = std::make_shared<sqlmodel::DbMap>(*db, sqlmodel::NewModel());
  // A copy, so that the field added below appears only in the storage's lines and not in the rest
  // of the log.
  logger::BaseLogger log = Logger();
  // Without a DSN libpq's failures would not say where it looked.
  if (cfg.GetString("database.dsn").empty()) {
    log = log.With().Str("database.dsn", "not set: libpq used its PG* variables and defaults").Logger();
  }
  return std::shared_ptr<storage::AccountStorage>(std::make_shared<sqlstorage::AccountStorage>(map, log));
}

std::optional<vesk::Account> findAccount(const utils::Context& ctx, storage::AccountStorage& accounts,
                                         const std::string& ref) {
  const auto& log = Logger();
  // The reference is tried as an ID, then as a fingerprint, then as a name, and the first form
  // that fits decides. A name that reads as a UUID or is 59 characters long is therefore never
  // looked up as a name. When nothing is found the reason is logged here, so callers just return
  // 1.
  if (auto id = api::UUIDFromString(ref); id.ok()) {
    auto a = accounts.Get(ctx, *id);
    if (!a) log.Error().Msgf("No account by this ID: {}", id->String());
    return a;
  }
  if (ref.size() == 59) {
    // The fingerprint is computed from each account's CSR and compared in turn, so this lookup
    // reads the whole list.
    for (auto& a : accounts.List(ctx)) {
      if (tools::GetCSRHash(a.csr(), true) == ref) return a;
    }
    log.Error().Msgf("No account by this fingerprint: {}", ref);
    return std::nullopt;
  }
  auto a = accounts.GetByName(ctx, ref);
  if (!a) log.Error().Msgf("No account by this name: {}", ref);
  return a;
}

std::string fmtAccount(const vesk::Account& a, bool fingerprint, bool details) {
  // The text starts with a line break and has none at the end; with the one the listing adds,
  // entries are separated by a blank line.
  std::string out = "\nID: " + api::MustUUIDFromBytes(a.id()).String() + "\nName: " + a.name() +
                    "\nType: " + api::String(a.type()) + "\nStatus: " + api::String(a.status());
  if (fingerprint) out += "\nCSR fingerprint: " + tools::GetCSRHash(a.csr(), true);
  // Who sent a pending request: a reset account's own, or anyone's.
  if (!a.csr().empty()) out += "\nCSR origin: " + api::String(a.csrorigin());
  if (details) out += "\nCSR: " + a.csr() + "\nCert: " + a.cert();
  return out;
}

utils::Result<std::pair<tools::X509Ptr, tools::EVPKey>> loadClientCA(const std::string& cert_dir) {
  auto cert = tools::ReadPEMCertificate(cert_dir + "/ClientCA.crt");
  if (!cert.ok()) return cert.error();
  auto key = tools::ReadPEMPrivateKey(cert_dir + "/ClientCA.key");
  if (!key.ok()) return key.error();
  // Certificates signed with a key that doesn't belong to ClientCA.crt would not verify against
  // it, so a mixed-up pair is refused before any account is touched.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    // A mismatch leaves entries in OpenSSL's error queue for this thread, where a later call could
    // report them as its own.
    ERR_clear_error();
    return utils::Error::New("the private key does not match the certificate");
  }
  return std::make_pair(std::move(*cert), std::move(*key));
}

utils::Result<utils::Time> getExpire(config::Command& cmd, const std::string& flag) {
  return utils::ParseDateOrDuration(cmd.FlagString(flag));
}

namespace {

using Op = std::function<utils::Result<vesk::Account>(const utils::Context&, storage::AccountStorage&,
                                                      const vesk::Account&)>;

// The shared ending of accept and reject.
int decide(const utils::Context& ctx, storage::AccountStorage& accounts, const std::string& ref, const char* verb,
           const Op& op) {
  // The account is looked up and must be pending before op runs; op then makes the actual change
  // and returns the account as it stands afterwards. Every failure is logged here and gives status
  // 1.
  const auto& log = Logger();
  auto account = findAccount(ctx, accounts, ref);
  if (!account) return 1;
  if (account->status() != vesk::Account::PENDING) {
    log.Error().Msgf("The specified account ({}) is not pending a validation.", account->name());
    return 1;
  }
  auto r = op(ctx, accounts, *account);
  if (!r.ok()) {
    log.Error().Msgf("Could not {} the account {}: {}", verb, utils::Quote(account->name()), r.error().message());
    return 1;
  }
  // Success is judged by the returned status, not just by the absence of an error: an account that
  // is still PENDING counts as a failure.
  if (r->status() != vesk::Account::PENDING) {
    // The past tense is made by adding "ed", as in "accept" to "accepted", so a new verb has to
    // fit that pattern.
    log.Info().Msgf("Successfully {}ed the account {}.", verb, utils::Quote(r->name()));
    return 0;
  }
  log.Error().Msgf("Could not {} the account {}: Still pending.", verb, utils::Quote(r->name()));
  return 1;
}

}  // namespace

int doAcceptAccount(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = needOneArgument(cmd, args)) return st;
  const auto& log = Logger();
  utils::Context ctx = commandContext();
  // The check set on the account command has stored the resolved directory under this key,
  // including the default when none was configured.
  std::string cert_dir = Config().GetString("cert-dir");
  // The expiry and the CA are checked before the database is opened, so a mistyped date or a
  // missing key file ends the command with no account read or changed.
  auto expire = getExpire(cmd, "cert-expire");
  if (!expire.ok()) {
    log.Error().Msgf("{}", expire.error().message());
    std::cerr << cmd.UsageString();
    return 1;
  }
  auto ca = loadClientCA(cert_dir);
  if (!ca.ok()) {
    log.Error().Msgf("Cannot load the client CA: {}", ca.error().message());
    return 1;
  }
  auto accounts = getAccountStorage();
  if (!accounts.ok()) {
    log.Error().Msgf("Cannot connect to the database: {}", accounts.error().message());
    return 1;
  }
  return guarded([&] {
    return decide(ctx, **accounts, args[0], "accept",
                  [&](const utils::Context& c, storage::AccountStorage& s, const vesk::Account& a) {
                    // The certificate and key are only lent here. They belong to ca, which
                    // outlives the call because guarded runs the lambda before this function
                    // returns.
                    return control::AccountAccept(c, s, ca->first.get(), ca->second.get(),
                                                  api::MustUUIDFromBytes(a.id()), *expire);
                  });
  });
}

int doRejectAccount(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = needOneArgument(cmd, args)) return st;
  // Rejecting signs nothing, so unlike accept this needs neither the client CA files nor an
  // expiry.
  utils::Context ctx = commandContext();
  auto accounts = getAccountStorage();
  if (!accounts.ok()) {
    Logger().Error().Msgf("Cannot connect to the database: {}", accounts.error().message());
    return 1;
  }
  return guarded([&] {
    return decide(ctx, **accounts, args[0], "reject",
                  [](const utils::Context& c, storage::AccountStorage& s, const vesk::Account& a) {
                    return control::AccountReject(c, s, api::MustUUIDFromBytes(a.id()));
                  });
  });
}

int doResetCert(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = needOneArgument(cmd, args)) return st;
  const auto& log = Logger();
  utils::Context ctx = commandContext();
  auto accounts = getAccountStorage();
  if (!accounts.ok()) {
    log.Error().Msgf("Cannot connect to the database: {}", accounts.error().message());
    return 1;
  }
  return guarded([&] {
    auto account = findAccount(ctx, **accounts, args[0]);
    if (!account) return 1;
    switch (account->status()) {
      case vesk::Account::PENDING:
        log.Error().Msg("The account is already in pending state. It must be accepted or rejected first");
        return 1;
      case vesk::Account::ENABLED:
      case vesk::Account::DISABLED: {
        // Back to PENDING with the CSR removed, while the stored certificate is left in the
        // record. Until a new CSR is there, fmtAccount shows no origin line for the account.
        // Nothing is saved before Update, so a failure there is reported and gives status 1.
        account->set_status(vesk::Account::PENDING);
        account->clear_csr();
        auto r = (*accounts)->Update(ctx, *account);
        if (!r.ok()) {
          log.Error().Msgf("Error saving the account: {}", r.error().message());
          return 1;
        }
        return 0;
      }
      default:
        log.Error().Msgf(
            "The account current state does now allow a cert reset. Expected ENABLED or DISABLED, got {}",
            api::String(account->status()));
        return 1;
    }
  });
}

int doListAccounts(config::Command&, const std::vector<std::string>&) {
  // Both settings are read through Config() because the flags are bound to these keys, unlike
  // --cert-expire, which accept reads from its own command line.
  bool fingerprint = Config().GetBool("csr-hash");
  bool details = Config().GetBool("cert-details");
  utils::Context ctx = commandContext();
  auto accounts = getAccountStorage();
  if (!accounts.ok()) {
    Logger().Error().Msgf("Cannot connect to the database: {}", accounts.error().message());
    return 1;
  }
  return guarded([&] {
    auto list = (*accounts)->List(ctx);
    // An empty database is not an error: the message goes to standard output and the status is 0.
    if (list.empty()) {
      std::cout << "No account found.\n";
    } else {
      std::cout << list.size() << (list.size() == 1 ? " account found:\n" : " accounts found:\n");
      for (auto& a : list) {
        // The listing leaves the origin out; a pending request's is read.
        if (!a.csr().empty()) {
          // This costs one more query for each listed account that has a CSR. If the account has
          // gone since the listing, it is still printed, with the origin as listed.
          if (auto full = (*accounts)->Get(ctx, api::MustUUIDFromBytes(a.id()))) a.set_csrorigin(full->csrorigin());
        }
        std::cout << fmtAccount(a, fingerprint, details) << "\n";
      }
    }
    std::cout.flush();
    return 0;
  });
}

void BuildAccountCommands(config::Command& account) {
  // These globals outlive a single Execute, so a flag given in an earlier run within the same
  // process would otherwise carry over into this one. Config() is used below, so the state must
  // already be set when this is called.
  g_csr_hash = true;
  g_cert_details = false;
  g_cert_expire = "1y";
  auto& accept = account.AddCommand("accept <id|name|fingerprint>", "Accept an account.",
                                    "Accept a pending account request so it can be allowed to connect to Vesk.");
  accept.AcceptArgs();
  accept.app()
      .add_option("--cert-expire", g_cert_expire, "Date of duration for the account certificate to expire")
      ->capture_default_str();
  accept.SetAction(doAcceptAccount);

  auto& list = account.AddCommand("list", "List accounts.", "Display accounts allowed to connect to Vesk, as a list.");
  auto* details = list.app().add_flag("--cert-details", g_cert_details, "Display cert details");
  auto* hash = list.app().add_flag("--csr-hash", g_csr_hash, "Display CSR fingerprints")->default_str("true");
  Config().BindFlag("cert-details", config::FlagOf(details));
  Config().BindFlag("csr-hash", config::FlagOf(hash));
  // The listing reads the key and not g_csr_hash, so the default of true has to be known to the
  // configuration as well.
  Config().SetDefault("csr-hash", config::Value::Bool(true));
  list.SetAction(doListAccounts);

  auto& reject = account.AddCommand("reject <id|name|fingerprint>", "Reject an account.",
                                    "Reject a pending account request; it will not be allowed to connect to Vesk.");
  reject.AcceptArgs();
  reject.SetAction(doRejectAccount);

  auto& reset = account.AddCommand("reset-cert <id|name>", "Un-accept an account so it can reset its cert", "");
  reset.AcceptArgs();
  reset.SetAction(doResetCert);
}

}  // namespace vesk::server::cli
