/*
 * Defines the client library's error values, the settings errors being built on one common cause.
 */
#include "client/errors.h"

namespace vesk::client {

using vesk::utils::Error;

const Error ErrSettings = Error::New("settings error");
// Carries ErrSettings as its cause, so Is() matches either value; the text reads "settings error:
// no such key". ErrSettings must stay above, as initialization follows definition order.
const Error ErrNoSuchKey = Error::WithCause(ErrSettings.message() + ": no such key", ErrSettings);
const Error ErrInvalidType = Error::WithCause(ErrSettings.message() + ": invalid type", ErrSettings);
const Error ErrAlreadyExists = Error::New("Key or Certificate already exists");
const Error ErrInvalidKey = Error::New("Store keys cannot contain ':'");
const Error ErrCouldNotGetLock = Error::New("Could not get lock on the file");
const Error ErrNoSuchActorServiceType = Error::New("no such actor service type");
const Error ErrCertificateKeyMismatch = Error::New("the signed certificate does not match the private key");
const Error ErrNotAnEmitter = Error::New("not an emitter");

}  // namespace vesk::client
