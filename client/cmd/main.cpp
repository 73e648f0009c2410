// vesk-client: serves the actors of a configuration file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "client/cmd/cmd.h"
#include "client/demo/demo.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no library thread ever gets them.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  vesk::client::demo::RegisterServices();
  int status = vesk::client::cmd::Execute(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Tasks of the demonstration services may still run: the process ends
  // here without tearing them down.
  ::_exit(status);
}
