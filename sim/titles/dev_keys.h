// The development keys of keys/, built into the library (dev_keys.cpp is generated from
// the PEM files at configure time).
#pragma once

namespace titles::devkeys {
extern const char* const kRoot;
extern const char* const kTmdSigner;
extern const char* const kTicketSigner;
extern const char* const kDeviceSigner;
extern const char* const kOtherRoot;
}  // namespace titles::devkeys
