#pragma once
// The SQL storages the serve command gives the server.
#include "server/options.h"

namespace vesk::server {

StorageFactory SQLStorages();

}  // namespace vesk::server
