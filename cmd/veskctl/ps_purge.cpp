// ps purge: the selected processes' data removed, in batches.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {

namespace {

// Purges the selected processes batch by batch and reports progress as it goes. The list is
// fetched once, before the first batch, and the total and every batch are cut from it. The first
// batch that fails ends the run with exit code 1, and nothing here undoes the batches before it.
constexpr size_t kPurgeBatch = 10000;

int RunPurge(config::Command& cmd, const std::vector<std::string>& args) {
  auto c = MustGetConnectedClient();
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, purgeDefaults());
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  std::string question;
  if (!cmd.FlagBool("yes")) {
    question = "Do you confirm the definitive deletion of %d process(es) (there is NO going back!) (yes/NO)?";
  }
  auto list = getProcessList(*c, *filter, question, false);
  if (!list.ok()) return listFailed(list.error());
  if (list->empty()) {
    std::cout << "No process matched the filter" << std::endl;
    return 0;
  }
  const size_t total = list->size();
  // One context covers the whole loop, so a cancel reaches whichever batch is running; both ways
  // out of the loop call cancel.
  auto [ctx, cancel] = contextCancelOnSignal(utils::Context::Background());
  ProgressLine progress;
  progress.Show("Purge: ");
  size_t sent = 0;
  while (sent < total) {
    // The last batch takes what is left: 25000 processes go as 10000, 10000 and 5000.
    const size_t n = std::min(kPurgeBatch, total - sent);
    std::vector<api::UUID> batch;
    batch.reserve(n);
    for (size_t i = sent; i < sent + n; ++i) batch.push_back(api::MustUUIDFromBytes((*list)[i].id()));
    // The count given to the callback is added to the processes of earlier batches. With before =
    // 10000, a progression of 250 shows as 10250.
    utils::Error err = c->ProcessPurge(ctx, batch, [&, before = sent](uint32_t progression, uint32_t) {
      progress.Show(fmt::format("Purge: {}/{}", before + progression, total));
    });
    if (err) {
      cancel();
      progress.End();
      Logger().Error().Msgf("Error: {}", err.message());
      return 1;
    }
    // Advanced only after a batch succeeds.
    sent += n;
  }
  cancel();
  progress.End();
  Logger().Info().Msgf("Purged {} process(es)", sent);
  return 0;
}

void BuildPsPurge(config::Command& ps) {
  auto& purge = ps.AddCommand("purge", "Purge process data",
                              "Remove all the data related to some process(es).\nDefaults to all the processes "
                              "terminated more than 1 month ago");
  purge.AcceptArgs();
  purge.SetAction(RunPurge);
}
VESKCTL_COMMANDS("ps", "purge", BuildPsPurge);

}  // namespace

}  // namespace vesk::veskctl
