// The signature primitives between the image signature policy and the
// cryptographic library: SHA-256 of a buffer, public key text to key object,
// and RSA PKCS#1 v1.5 signature verification against a key text. Traces go
// to the library's debug trace under category 4 (off by default).
#pragma once

#include "crypto/rsa.h"

// SHA-256 of length bytes into digest (at least 32 bytes); *digestLength = 32.
int IMGSIGN_computeSHA256(const unsigned char* data, int length, unsigned char* digest, int* digestLength);

// Decodes a public key given as PEM text, or else as DER, into key (when given).
int CA_MGMT_convertPublicKey(const unsigned char* keyText, int keyLength, AsymmetricKey* key);

// 0 when signature is a valid RSASSA-PKCS1-v1_5 signature of digest under the
// key in keyText. -6001 absent argument, -6101 no memory, the key decoding's
// status, -7603/-7604/-7609/-7702/-7706/-7707 from the RSA check, -7711 the
// signed digest differs from digest.
int IMGSIGN_verifySignature(const unsigned char* digest, int digestLength, const unsigned char* signature,
                            int signatureLength, const unsigned char* keyText, int keyLength);

void IMGSIGN_printBytes(const unsigned char* bytes, int length);
void IMGSIGN_printKey(const AsymmetricKey* key);
