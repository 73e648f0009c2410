#pragma once
// The error values of the client library; callers test them with Is()
// through any wrapping.
#include "utils/error.h"

namespace vesk::client {

extern const vesk::utils::Error ErrSettings;
extern const vesk::utils::Error ErrNoSuchKey;
extern const vesk::utils::Error ErrInvalidType;
extern const vesk::utils::Error ErrAlreadyExists;
extern const vesk::utils::Error ErrInvalidKey;
extern const vesk::utils::Error ErrCouldNotGetLock;
extern const vesk::utils::Error ErrNoSuchActorServiceType;
// "the signed certificate does not match the private key": Register got a
// certificate for another key (a renewal the daemon did not take).
extern const vesk::utils::Error ErrCertificateKeyMismatch;
// "not an emitter": an emission from a consumer or a worker, refused
// before anything is sent (the daemon would not take it).
extern const vesk::utils::Error ErrNotAnEmitter;

}  // namespace vesk::client
