#pragma once
// The registration of veskctl's own account, shared by register and
// renew-cert.

namespace vesk::veskctl {

// Makes the key (a new one with newKey) and the signing request (a new one
// with renew) when missing, sends the registration and logs its status.
// Gives the exit status.
int doRegister(bool newKey, bool renew);

}  // namespace vesk::veskctl
