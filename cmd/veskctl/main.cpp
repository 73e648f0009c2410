// veskctl: the control command line of a Vesk instance.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cmd/veskctl/veskctl.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no library thread ever gets them.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  int status = vesk::veskctl::Execute(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The client's threads may still run: the process ends here, as after
  // every command, without tearing them down.
  ::_exit(status);
}
