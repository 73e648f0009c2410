#pragma once
// Helpers the set-up steps share.
#include <sys/types.h>

#include <string>

#include "utils/error.h"

namespace vesk::fullenv {

constexpr mode_t kDirMode = 0700;

// mkdir of path alone (it must not exist), or of every missing parent too.
vesk::utils::Error MakeDir(const std::string& path, bool parents, mode_t mode = kDirMode);

// A name that becomes one path element of the working directory.
vesk::utils::Error CheckPathName(const char* what, const std::string& name);

}  // namespace vesk::fullenv
