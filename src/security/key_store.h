// The key store: the production and development public keys against which
// image signatures are checked. Each lives on /user as a key file: the PEM
// text, a NUL and zero bytes up to a multiple of 16, encrypted with AES-128-CBC
// under a zero IV and the unit's 12-byte serial number followed by 4 zero
// bytes. A missing or empty file is made from the built-in key; a unit without a
// serial number uses the built-in keys and touches no file, and so does a load
// whose serial read failed when the file is missing or empty. A key file that holds
// something is never rewritten.
#pragma once

#include <cstdint>
#include <memory>

#include "system/paths.h"

constexpr int kKeyFileMaxSize = 500;

// One key's PEM text, held by the caller.
struct KeyBlob {
    uint16_t length;                // valid bytes in text
    uint8_t text[kKeyFileMaxSize];  // not terminated unless a NUL happens to follow
};

// Fills blob with the key of one of the two key paths: 1 when it holds a key, 0 otherwise.
int imgsign_loadKey(KeyBlob* blob, const char* path);

// Loads the production key, then the development key; 1 only when both load.
// On a unit with a serial number this creates the missing key files.
int imgsign_checkKeys();

// Encrypts text under the key material and writes it as path: 1 when written whole, 0 otherwise
// (reported, and no partial file is left).
int imgsign_createKeyFile(const char* text, int textLength, const char* path, const unsigned char* keyMaterial,
                          int keyMaterialLength);

// AES-128-CBC with a zero IV under up to 16 bytes of key material (zero-filled to 16).
// Encryption pads with zeros to a multiple of 16 and gives that length; decryption takes a
// multiple of 16 and gives the length of the text before its first zero byte. Empty on failure.
std::unique_ptr<unsigned char[]> imgsign_encrypt(const unsigned char* keyMaterial, int keyMaterialLength,
                                                 const unsigned char* data, int dataLength, int* outLength);
std::unique_ptr<unsigned char[]> imgsign_decrypt(const unsigned char* keyMaterial, int keyMaterialLength,
                                                 const unsigned char* data, int dataLength, int* outLength);
