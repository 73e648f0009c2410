#pragma once
// Error values by which a storage reports that something is missing or
// refused. Callers test them with Error::Is.
#include <memory>
#include <string>

#include "client/api/uuid.h"
#include "utils/error.h"

namespace vesk::storage {

// NewJob of a job key already stored: "job already exists".
extern const utils::Error ErrJobExists;
extern const utils::Error ErrNoSuchID;               // "no such ID"
extern const utils::Error ErrNotExist;               // "item does not exist"
extern const utils::Error ErrInvalidMatchPriority;   // "invalid match priority"
extern const utils::Error ErrInvalidPipelineStatus;  // "invalid pipeline status"
// A fragment for an envelope whose every fragment is stored already.
extern const utils::Error ErrInUse;                  // "still in use"
extern const utils::Error ErrEnvelopeComplete;       // "envelope is already complete"
// A storage whose database cannot be reached (no transaction could begin).
extern const utils::Error ErrDatabaseUnreachable;    // "the database cannot be reached"

// The kind of record named in a NoSuchIDError; its text form is itself.
using Datatype = std::string;
inline const Datatype kDatatypeEnvelope = "envelope";

// "No such <kind>: <uuid>", recognised as ErrNoSuchID.
struct NoSuchIDError : utils::ErrorNode {
  Datatype datatype;
  api::UUID id;
  bool Matches(const utils::ErrorNode& target) const override;
};

utils::Error NewNoSuchIDError(Datatype datatype, const api::UUID& id);

}  // namespace vesk::storage
