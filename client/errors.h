#pragma once
// The error values of the client library; callers test them with Is()
// through any wrapping.
#include "utils/error.h"

namespace vesk::client {

extern const utils::Error ErrSettings;
extern const utils::Error ErrNoSuchKey;
extern const utils::Error ErrInvalidType;
extern const utils::Error ErrAlreadyExists;
extern const utils::Error ErrInvalidKey;
extern const utils::Error ErrCouldNotGetLock;
extern const utils::Error ErrNoSuchActorServiceType;

}  // namespace vesk::client
