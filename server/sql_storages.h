#pragma once
// The SQL storages the serve command gives the server.
#include "server/options.h"

namespace vesk::server {

// The envelope and process storages are left out until this build has
// their SQL forms; the server then runs without them (and says so).
StorageFactory SQLStorages();

}  // namespace vesk::server
