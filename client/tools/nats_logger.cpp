#include "client/tools/nats_logger.h"

#include <cstdlib>

namespace vesk::tools {

void NATSLogger::Fatal(std::string_view line) {
  // A written fatal line ends the process itself; the rest is for a level
  // that excludes it.
  if (Log.Enabled(logger::Level::Fatal)) Log.Fatal().Msg(line);
  if (auto* closer = dynamic_cast<logger::Closer*>(Log.GetWriter().get())) closer->Close();
  std::exit(1);
}

}  // namespace vesk::tools
