/*
 * Gives the shared error values of the envelope their definitions; the extern declarations in the
 * included header give these const objects external linkage.
 */
#include "client/envelope/envelope.h"
#include "client/envelope/fragments.h"
#include "client/envelope/json.h"
#include "client/envelope/message.h"

namespace vesk::envelope {

const utils::Error ErrEOF = utils::Error::New("EOF");
const utils::Error ErrClosedEnvelope = utils::Error::New("Envelope is closed");
const utils::Error ErrChecksum = utils::Error::New("Checksum error");
const utils::Error ErrEmissionCanceled = utils::Error::New("Emission canceled");

}  // namespace vesk::envelope
