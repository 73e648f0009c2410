#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace vesk::sqlmodel {
class DbMap;
}

namespace vesk::bench {

// VESK_TEST_DSN, or nullptr after printing that the benchmark `name` is
// skipped because it is not set.
const char* TestDSN(std::string_view name);

// A handle on the database at dsn with up to max_open connections, its
// schema migrated to the latest version. Raises utils::Exception on failure.
std::shared_ptr<sqlmodel::DbMap> OpenMigrated(const char* dsn, int max_open);

// Calls of f(thread index) per second on `threads` threads for `seconds`.
double Rate(int threads, double seconds, const std::function<void(int)>& f);

// The peak resident size since the last reset ("VmHWM"), in KiB; -1 if unknown.
long HighWaterKiB();
// The current resident size ("VmRSS"), in KiB; -1 if unknown.
long ResidentKiB();
// Gives freed memory back and starts a new peak at the current size, so
// that memory freed before a phase cannot hide what the phase takes.
// False when the kernel refused the reset.
bool ResetHighWater();

}  // namespace vesk::bench
