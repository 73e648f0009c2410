// vesk-fullenv: a whole local installation of the bus from one file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cmd/vesk-fullenv/fullenv_cmd.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no library thread ever gets them.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  int status = vesk::fullenv::cmd::Execute(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A line reader still waiting for input ends with the process.
  ::_exit(status);
}
