#pragma once
// The purge pipeline of the envelope storages: a lister that reads every
// stored envelope ID page by page, a filter stage that offers them to the
// caller's filter in batches, and a deleter that removes what the filter
// gives back, in transactions of a bounded size. The three stages run on
// threads of their own and meet only through bounded queues, so memory
// stays bounded whatever the number of envelopes.
#include <cstddef>
#include <functional>
#include <vector>

#include "client/api/uuid.h"
#include "storage/callbacks.h"
#include "utils/context.h"

namespace vesk::sqlstorage {

struct EnvelopePurgeLimits {
  size_t filter_batch = 1000000;  // IDs offered to the filter at once
  size_t page = 10000000;         // IDs read by one listing query
  size_t id_queue = 2000000;      // lister -> filter stage, in IDs
  size_t batch_queue = 2;         // filter stage -> deleter, in lists
  size_t delete_batch = 65000;    // IDs removed by one transaction
};

// What a storage gives the pipeline.
struct EnvelopePurgeStages {
  // One page of at most `limit` IDs following the previous page (the
  // function keeps its own place: pages go by key, so rows deleted
  // meanwhile never make the listing skip others), each handed to `put`;
  // a false from `put` (the purge was cancelled) ends the page. Gives the
  // number of IDs read, 0 at the end. Raises on a database failure.
  std::function<size_t(const utils::Context& ctx, size_t limit, const std::function<bool(const api::UUID&)>& put)>
      list_page;
  // Deletes the envelopes in one committed transaction; raises.
  std::function<void(const utils::Context& ctx, const std::vector<api::UUID>& ids)> delete_ids;
};

// Runs the pipeline. Stage failures cancel the others and are raised
// together as "failed to purge. Got error(s): ..."; cancellations (the
// caller's included) are not failures.
void RunEnvelopePurge(const utils::Context& ctx, const storage::EnvelopeFilter& filter,
                      const EnvelopePurgeStages& stages, const EnvelopePurgeLimits& limits);

}  // namespace vesk::sqlstorage
