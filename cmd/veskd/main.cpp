// veskd: the Vesk daemon and its administration commands.
#include <signal.h>

#include "server/cli/cli.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no library thread ever gets them.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  return vesk::server::cli::Execute(argc, argv);
}
