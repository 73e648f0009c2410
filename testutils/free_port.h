#pragma once
// A TCP port to hand a server under test.

namespace vesk::testutils {

// A port free on 127.0.0.1 a moment ago (nothing holds it for the caller);
// -1 when the system gave none.
int FreePort();

}  // namespace vesk::testutils
