// Public keys from DER (X.509 SubjectPublicKeyInfo with rsaEncryption, or a
// bare PKCS#1 RSAPublicKey) and the library's serialised key form.
#pragma once

#include "crypto/rsa.h"

// First form: SubjectPublicKeyInfo, else (when the input is not one) PKCS#1
// RSAPublicKey. -7703 not an RSA public key, -7604 another algorithm, -7603
// malformed, -7605 exponent above four octets, -7621 modulus above 512 octets,
// or the DER parser's status.
int KEY_fromDER(const unsigned char* der, int length, AsymmetricKey* key);

// Second form, for the key kinds the first does not know (elliptic-curve
// SubjectPublicKeyInfo, PKCS#8). None of them is part of this system: a
// well-formed input gives -9803, a malformed one the DER parser's status.
int KEY_fromDERAlt(const unsigned char* der, int length, AsymmetricKey* key);

// SerializedKey: 12 header bytes (byte 7 = 1, byte 11 = key type, the rest 0),
// then for RSA a version byte (1), the private flag, and e and n each as a
// 4-byte big-endian length and big-endian bytes. The buffer is the caller's.
int KEY_serialize(const AsymmetricKey* key, unsigned char** out, int* length);
// -7402 malformed, -7404 a type, version or private key it does not take.
int KEY_deserialize(const unsigned char* in, int length, AsymmetricKey* key);
