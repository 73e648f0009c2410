// The error values of the control-API wrappers, kept apart from them so that
// code testing for the values needs no connected Client.
#include "client/control.h"

namespace vesk::client {

using vesk::utils::Error;

const Error ErrNotFound = Error::New("Not found");
const Error ErrInvalidGraph = Error::New("Invalid graph");

Error NewValidationMessagesList(std::vector<std::string> messages) {
  auto n = std::make_shared<ValidationMessagesList>();
  n->text = "Graph Validation error: \n* ";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) n->text += "\n* ";
    n->text += messages[i];
  }
  n->messages = std::move(messages);
  return Error(std::move(n));
}

}  // namespace vesk::client
