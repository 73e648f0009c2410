// account list [--csr-hash] [--cert-details]
#include <CLI/CLI.hpp>

#include <iostream>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "client/tools/keys.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"

namespace vesk::veskctl {
namespace {

// A switch with its default when not given ("--csr-hash=false" turns the
// default true off).
bool switchValue(config::Command& cmd, const std::string& name) {
  // Works on the flag's text, so a value that does not parse as a boolean counts as false instead
  // of stopping the command.
  auto v = config::ParseBool(cmd.FlagString(name));
  return v.ok() && *v;
}

// A PEM block ends with a line break, which would give its cell an empty
// last line.
std::string withoutFinalLineBreak(std::string pem) {
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

int doListAccounts(config::Command& cmd, const std::vector<std::string>&) {
  const bool fingerprint = switchValue(cmd, "csr-hash");
  const bool details = switchValue(cmd, "cert-details");
  auto c = MustGetConnectedClient();
  auto accounts = c->AccountList();
  if (!accounts.ok()) {
    Logger().Error().Msgf("Cannot retrieve accounts: {}", accounts.error().message());
    return 1;
  }
  // An empty list is a success with its own message, so neither the count line nor a bare table
  // header is printed for it.
  if (accounts->empty()) {
    std::cout << "No account found.\n" << std::flush;
    return 0;
  }
  table::Table t(table::Style::Bare);
  std::vector<std::string> header = {"id", "name", "type", "status"};
  // The optional headings are added under the same conditions and in the same order as the cells
  // of each row below; change both together or the columns shift. With both switches on, a row has
  // 4 + 1 + 2 = 7 cells.
  if (fingerprint) header.push_back("CSR fingerprint");
  if (details) header.insert(header.end(), {"CSR", "Cert"});
  t.SetHeader(header);
  for (const auto& a : *accounts) {
    // An id that does not read as a UUID leaves its cell empty, so one odd record does not fail
    // the listing.
    auto id = api::UUIDFromBytes(a.id());
    std::vector<std::string> row = {id.ok() ? id->String() : std::string(), a.name(), api::String(a.type()),
                                    api::String(a.status())};
    if (fingerprint) row.push_back(tools::GetCSRHash(a.csr(), true));
    if (details) row.insert(row.end(), {withoutFinalLineBreak(a.csr()), withoutFinalLineBreak(a.cert())});
    t.Append(std::move(row));
  }
  std::cout << accounts->size() << (accounts->size() == 1 ? " account found:\n" : " accounts found:\n") << t.Render()
            << std::flush;
  return 0;
}

void BuildAccountList(config::Command& account) {
  auto& list = account.AddCommand("list", "List accounts.", "Display accounts allowed to connect to Vesk, as a list.");
  list.app().add_flag("--cert-details")->description("Display cert details")->default_str("false");
  // The default is given as text because switchValue parses the flag's string; fingerprints
  // therefore show unless they are turned off.
  list.app().add_flag("--csr-hash")->description("Display CSR fingerprints")->default_str("true");
  list.SetAction(doListAccounts);
}
VESKCTL_COMMANDS("account", "list", BuildAccountList);

}  // namespace
}  // namespace vesk::veskctl
