#pragma once
// The envelope storages on PostgreSQL.
//
// EnvelopeStorage keeps one row per envelope, per event and per data item
// (tables envelope, event, item), the event validator with its event, and
// reads back from a position within a byte budget. EnvelopeStorageNG keeps
// every fragment whole (its protobuf encoding, keyed by its SHA-256) in
// envelope_storage_data, places fragments that come out of order once
// their predecessors are there, and replays them to read.
//
// Stores of one envelope are applied one after another (the envelope row
// is inserted when absent, then locked). Reads stream their rows: neither
// design holds a whole envelope in memory.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "client/logger/logger.h"
#include "storage/envelope_storage.h"
#include "storage/sql/envelope_purge.h"
#include "storage/sql/table_size.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class EnvelopeStorage;

// A store that EnvelopeStorage::PrepareStore made ready: one statement,
// which fails on the envelope's key when the envelope is stored already.
class PreparedEnvelopeStore final : public storage::PreparedStore {
 public:
  const storage::StoreEnvelopeResult& Result() const override { return result_; }
  const sqldb::Statement& Statement() const { return statement_; }

 private:
  friend class EnvelopeStorage;
  storage::StoreEnvelopeResult result_;
  sqldb::Statement statement_;
};

class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  // Adds "storage": "envelope" and "implementation": "sql" to the logger.
  EnvelopeStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log);

  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  void Purge(const utils::Context& ctx, const storage::EnvelopeFilter& filter) override;
  // An item larger than the budget is still delivered when it is the first
  // of the read, so a reader always makes progress.
  storage::ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                           const storage::EnvelopeReadPos& pos, int64_t budget) override;
  utils::Result<storage::EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                         const api::UUID& id) override;
  void SetEventHandler(storage::EnvelopeStorageEventHandler handler) override;
  utils::Result<storage::StorageStatEntries> Stat(const utils::Context& ctx) override;
  // A part already stored is answered with the current state and stored
  // again nowhere; a part ahead of its predecessor is refused (returned
  // error, nothing kept). Validation failures are raised.
  storage::StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;
  // The statement StoreEnvelope writes for such a fragment, without a
  // read, but inserting the envelope row without giving way to one there.
  std::unique_ptr<storage::PreparedStore> PrepareStore(const vesk::Envelope& fragment) override;

  // For tests: smaller purge batches.
  void SetPurgeLimits(const EnvelopePurgeLimits& limits) { purge_limits_ = limits; }

 private:
  storage::EnvelopeStorageEventHandler Handler();

  Base base_;
  TableSize table_size_;
  std::mutex mu_;
  storage::EnvelopeStorageEventHandler handler_;
  EnvelopePurgeLimits purge_limits_;
};

class EnvelopeStorageNG : public storage::EnvelopeStorage {
 public:
  // Adds "storage": "storage/sql/envelope-ng" to the logger.
  EnvelopeStorageNG(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log);

  RawSQLTxHelper MustBegin(const utils::Context& ctx) const;

  // One conditional update: it never overwrites an envelope that a store
  // has moved on meanwhile.
  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  void Purge(const utils::Context& ctx, const storage::EnvelopeFilter& filter) override;
  // The next placed fragment after `pos`, whatever its size (the budget is
  // not used). Fragments placed with their start position are found by it
  // directly; others by a replay of the fragments before them.
  storage::ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                           const storage::EnvelopeReadPos& pos, int64_t budget) override;
  utils::Result<storage::EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                         const api::UUID& id) override;
  void SetEventHandler(storage::EnvelopeStorageEventHandler handler) override;
  utils::Result<storage::StorageStatEntries> Stat(const utils::Context& ctx) override;
  // A fragment already stored (the same bytes) is accepted again without
  // storing anything.
  storage::StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;

  void SetPurgeLimits(const EnvelopePurgeLimits& limits) { purge_limits_ = limits; }

 private:
  storage::EnvelopeStorageEventHandler Handler();
  // The read from a position that a placed fragment's stored start
  // position matches; none when no stored position settles it.
  std::optional<storage::ReadEnvelopeResult> ReadAt(RawSQLTxHelper& tx, const api::UUID& id,
                                                    const storage::EnvelopeReadPos& pos) const;

  RawSQLBase base_;
  TableSize table_size_;
  std::mutex mu_;
  storage::EnvelopeStorageEventHandler handler_;
  EnvelopePurgeLimits purge_limits_;
};

}  // namespace vesk::sqlstorage
