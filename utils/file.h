#pragma once
// Writing files that must never be seen half-written or with too wide a
// mode (private keys, certificates).
#include <string>
#include <string_view>
#include <sys/types.h>

#include "utils/error.h"

namespace vesk::utils {

// Writes data to a new file (mode 0600 at creation, then `mode`) in the
// target's folder, flushes it to disk and renames it over `path`, so that
// a reader sees either the old or the whole new content, and an existing
// file's wider mode is never kept. Errors read "open <path>: <reason>",
// "write <path>: <reason>" or "rename <path>: <reason>".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vesk::utils
