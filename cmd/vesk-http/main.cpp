// vesk-http: the HTTP gateway to the bus.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cmd/vesk-http/cmd.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no library thread ever gets them.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  int status = vesk::http::cmd::Execute(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Per-request clients may still be closing on their own tasks: the
  // process ends here without tearing them down.
  ::_exit(status);
}
