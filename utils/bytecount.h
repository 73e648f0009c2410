#pragma once
#include <cstdint>
#include <string>

namespace vesk::utils {

// A byte count in binary units: "1023 B", "1.5 KiB", "1024.0 KiB" (the unit
// is chosen by whole division, so 1048575 stays in KiB), "1.0 MiB".
std::string ByteCountBinaryUInt64(uint64_t n);

}  // namespace vesk::utils
