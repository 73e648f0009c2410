/*
 * Gives storages a MarkStalled that marks nothing unless overridden, and folds purge failures into
 * one error in their given order.
 */
#include "storage/envelope_storage.h"

#include <string>

namespace vesk::storage {

size_t EnvelopeStorage::MarkStalled(const utils::Context&, std::chrono::nanoseconds) { return 0; }

utils::Error PurgeErrors(const std::vector<utils::Error>& errs) {
  if (errs.empty()) return {};
  std::string text = "failed to purge. Got error(s): ";
  for (size_t i = 0; i < errs.size(); ++i) {
    // Failures a and b read "a, b".
    if (i > 0) text += ", ";
    text += errs[i].message();
  }
  return utils::Error::New(std::move(text));
}

}  // namespace vesk::storage
