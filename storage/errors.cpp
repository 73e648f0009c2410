/*
 * Defines the shared error values and the error for a missing record, which carries its kind and
 * ID yet still answers to ErrNoSuchID.
 */
#include "storage/errors.h"

namespace vesk::storage {

const utils::Error ErrJobExists = utils::Error::New("job already exists");
const utils::Error ErrNoSuchID = utils::Error::New("no such ID");
const utils::Error ErrNotExist = utils::Error::New("item does not exist");
const utils::Error ErrInvalidMatchPriority = utils::Error::New("invalid match priority");
const utils::Error ErrInvalidPipelineStatus = utils::Error::New("invalid pipeline status");
const utils::Error ErrEnvelopeComplete = utils::Error::New("envelope is already complete");
const utils::Error ErrInUse = utils::Error::New("still in use");
const utils::Error ErrDatabaseUnreachable = utils::Error::New("the database cannot be reached");

bool NoSuchIDError::Matches(const utils::ErrorNode& target) const {
  // Nodes are compared by address, so an error that only has the same text does not match.
  return this == &target || &target == ErrNoSuchID.node().get();
}

utils::Error NewNoSuchIDError(Datatype datatype, const api::UUID& id) {
  auto n = std::make_shared<NoSuchIDError>();
  // The text is built first because the next line moves datatype away.
  n->text = "No such " + datatype + ": " + id.String();
  n->datatype = std::move(datatype);
  n->id = id;
  return utils::Error(std::move(n));
}

}  // namespace vesk::storage
