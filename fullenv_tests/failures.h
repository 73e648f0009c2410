#pragma once
// Raised failures of the set-up steps: a step that must not fail raises
// (must, CmdRunner::MustRun) and the operation around it turns the raised
// failure back into its returned error (catcher).
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vesk::fullenv {

// Raises "CONTEXT: ERR" (the context texts joined by blanks) when err is
// a failure; without context the text begins with ": ".
void must(const vesk::utils::Error& err, const std::vector<std::string>& context = {});

// Runs f; a failure raised inside (utils::Exception) becomes the result,
// anything else raised passes on.
template <class F>
vesk::utils::Error catcher(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const vesk::utils::Exception& e) {
    return e.error();
  }
}

// Success when err is the exit failure of a child ended by a signal.
vesk::utils::Error ignoreInterruptedError(const vesk::utils::Error& err);

}  // namespace vesk::fullenv
