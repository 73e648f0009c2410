#pragma once
// Several failures reported as one.
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vesk::utils {

// No error when every entry is empty or a context cancellation; otherwise
// the prefix followed by the texts of the remaining errors joined by ", ".
// Each of them stays recognisable: the result Is() any of them. The prefix
// is plain text.
Error CombineErrors(std::string_view prefix, const std::vector<Error>& errs);

}  // namespace vesk::utils
