// The production and development public keys built into the program: PEM text
// of RSA-2048 keys, 451 characters and a NUL. The build takes them from the
// files named by BOOTMGR_PRODUCTION_KEY and BOOTMGR_DEVELOPMENT_KEY.
#pragma once

constexpr int kBuiltinKeyLength = 451;
constexpr int kBuiltinKeySize = kBuiltinKeyLength + 1;  // every copy moves the NUL too

// Production first, then development, back to back in one array: that fixed order lets
// release tools (imgtool keys builtin) tell the two apart in a program's bytes.
extern const char kBuiltinKeys[2][kBuiltinKeySize];
inline const char* const kBuiltinProductionKey = kBuiltinKeys[0];
inline const char* const kBuiltinDevelopmentKey = kBuiltinKeys[1];
