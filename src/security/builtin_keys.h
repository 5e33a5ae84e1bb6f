// The production and development public keys built into the program: PEM text
// of RSA-2048 keys, 451 characters and a NUL. The build takes them from the
// files named by BOOTMGR_PRODUCTION_KEY and BOOTMGR_DEVELOPMENT_KEY.
#pragma once

constexpr int kBuiltinKeyLength = 451;
constexpr int kBuiltinKeySize = kBuiltinKeyLength + 1;  // every copy moves the NUL too

extern const char kBuiltinProductionKey[kBuiltinKeySize];
extern const char kBuiltinDevelopmentKey[kBuiltinKeySize];
