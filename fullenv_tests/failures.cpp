/*
 * Raises returned errors with context added to their text, and clears those that only mean a child
 * died by signal.
 */
#include "fullenv_tests/failures.h"

#include "fullenv_tests/process.h"

namespace vesk::fullenv {

using vesk::utils::Error;

void must(const Error& err, const std::vector<std::string>& context) {
  if (!err) return;
  std::string text;
  for (size_t i = 0; i < context.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += context[i];
  }
  // err travels along as the cause; the context goes only into the text.
  throw vesk::utils::Exception(Error::WithCause(text + ": " + err.message(), err));
}

Error ignoreInterruptedError(const Error& err) {
  if (const ExitError* e = AsExitError(err); e != nullptr && e->code == -1) return {};
  return err;
}

}  // namespace vesk::fullenv
