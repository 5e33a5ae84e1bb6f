/*
 * Connects image signature checks to the crypto library: it hashes buffers with SHA-256, turns key
 * text into key objects and checks RSA signatures against a digest the caller supplies. Key text
 * is tried as PEM first (strip, base64-decode, then DER) and then as raw DER. Either way the key
 * is serialized and deserialized into a fresh key object before anything is copied to the caller.
 * IMGSIGN_verifySignature gets its key through CA_MGMT_convertPublicKey and compares the digest
 * recovered from the signature with the caller's. Each step writes to the IMGSIGN debug category,
 * and stack copies of digests are wiped before returning.
 */
#include "security/imgsign_primitives.h"

#include <cstring>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/debug.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// Room for one big number's bytes; a longer number is refused with ERR_BUFFER_TOO_SMALL and not
// printed.
constexpr int PRINT_AREA_LENGTH = 1024;

// The first form of key, else the second, passed on as a SerializedKey.
int decodeDer(const unsigned char* der, int length, ByteBuffer* serialized) {
    AsymKeyHolder key;
    int status = KEY_fromDER(der, length, key.get());
    if (status < 0) status = KEY_fromDERAlt(der, length, key.get());
    if (status == OK) status = KEY_serialize(key.get(), serialized->out(), serialized->lengthOut());
    return status;
}

int decodePem(const unsigned char* text, int length, ByteBuffer* serialized) {
    ByteBuffer base64, der;
    int status = PEM_strip(text, length, base64.out(), base64.lengthOut());
    if (status == OK) status = BASE64_decode(base64.get(), base64.length(), der.out(), der.lengthOut());
    if (status == OK) status = decodeDer(der.get(), der.length(), serialized);
    return status;
}

void printVlong(const char* label, const vlong* v) {
    unsigned char area[PRINT_AREA_LENGTH];
    int length = 0;
    // A null area asks only for the length, which is checked against the area before the real
    // conversion.
    int status = VLONG_byteStringFromVlong(v, nullptr, &length);
    if (status == OK && length > PRINT_AREA_LENGTH) status = ERR_BUFFER_TOO_SMALL;
    if (status == OK) status = VLONG_byteStringFromVlong(v, area, &length);
    if (status != OK) {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "Call VLONG_byteStringFromVlong failed\n");
        return;
    }
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "%s", label);
    IMGSIGN_printBytes(area, length);
}

}  // namespace

void IMGSIGN_printBytes(const unsigned char* bytes, int length) {
    if (!DEBUG_enabled(DEBUG_CATEGORY_IMGSIGN)) return;
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "length = %d\n", length);
    // Sixteen bytes to a row: a newline follows every 16th byte and the last one, so 20 bytes
    // print as a row of 16 and a row of 4. A null bytes pointer prints only the length.
    for (int i = 0; bytes && i < length; ++i) {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, (i % 16 == 15 || i == length - 1) ? "%02x \n" : "%02x ", bytes[i]);
    }
}

void IMGSIGN_printKey(const AsymmetricKey* key) {
    if (!DEBUG_enabled(DEBUG_CATEGORY_IMGSIGN) || !key || key->type != KEY_TYPE_RSA || !key->key) return;
    const RSAKey* rsa = static_cast<const RSAKey*>(key->key);
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "key type = %u, private key = %d\n", key->type, rsa->privateKey);
    printVlong("Modulus: ", rsa->n);
    printVlong("Exponent: ", rsa->e);
}

int IMGSIGN_computeSHA256(const unsigned char* data, int length, unsigned char* digest, int* digestLength) {
    if (!data || !digest || !digestLength) return ERR_NULL_POINTER;
    *digestLength = 0;
    unsigned char area[CRYPTO_MAX_DIGEST_LENGTH];
    int areaLength = 0;
    int status = CRYPTO_computeBufferHash(data, length, area, &areaLength, HASH_SHA256);
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "IMGSIGN_computeSHA256: ");
    // Positive statuses count as success too: the digest is copied and OK is returned, but only an
    // exact OK traces the bytes.
    if (status >= 0) {
        *digestLength = areaLength;
        memcpy(digest, area, static_cast<size_t>(areaLength));
        if (status == OK) IMGSIGN_printBytes(digest, areaLength);
        status = OK;
    } else {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "status = %d\n", status);
    }
    // The stack copy of the digest is cleared on both the success and the failure path.
    wipe(area, sizeof area);
    return status;
}

int CA_MGMT_convertPublicKey(const unsigned char* keyText, int keyLength, AsymmetricKey* key) {
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "CA_MGMT_convertPublicKey: ");
    int status = ERR_NULL_POINTER;
    if (keyText) {
        ByteBuffer serialized;
        status = decodePem(keyText, keyLength, &serialized);
        // Text that fails as PEM is retried as DER, from an emptied buffer so nothing from the PEM
        // attempt is left in it.
        if (status != OK) {
            serialized.reset();
            status = decodeDer(keyText, keyLength, &serialized);
        }
        AsymKeyHolder decoded;
        // The serialized form is turned back into a key object of its own, whichever decoder
        // succeeded.
        if (status == OK) status = KEY_deserialize(serialized.get(), serialized.length(), decoded.get());
        if (status == OK) {
            IMGSIGN_printKey(decoded.get());
            // A null key only tests that the text decodes, with nothing copied.
            if (key) status = CRYPTO_copyAsymKey(key, decoded.get());
        }
    }
    if (status != OK) DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "status = %d\n", status);
    return status;
}

int IMGSIGN_verifySignature(const unsigned char* digest, int digestLength, const unsigned char* signature,
                            int signatureLength, const unsigned char* keyText, int keyLength) {
    if (!digest || !signature || !keyText) return ERR_NULL_POINTER;
    AsymKeyHolder key;
    int status = CA_MGMT_convertPublicKey(keyText, keyLength, key.get());
    // Only a negative status stops here.
    if (status < 0) {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "IMGSIGN_verifySignature: status = %d\n", status);
        return status;
    }
    unsigned char signed_[CRYPTO_MAX_DIGEST_LENGTH] = {};
    int signedLength = 0, algorithm = 0;
    status = RSA_verifyDigest(static_cast<const RSAKey*>(key.get()->key), signature, signatureLength, signed_,
                              &signedLength, &algorithm);
    // The RSA check yields the digest the signature carries, which must match the caller's in both
    // length and bytes; a 32-byte digest against a 31-byte recovered one fails on length alone.
    if (status == OK &&
        (digestLength != signedLength || memcmp(digest, signed_, static_cast<size_t>(signedLength)) != 0)) {
        status = ERR_RSA_DIGEST_MISMATCH;
    }
    DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "IMGSIGN_verifySignature: ");
    if (status == OK) {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "signature ");
        IMGSIGN_printBytes(signature, signatureLength);
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "decrypted signature ");
        IMGSIGN_printBytes(signed_, signedLength);
    } else {
        DEBUG_printf(DEBUG_CATEGORY_IMGSIGN, "status = %d\n", status);
    }
    wipe(signed_, sizeof signed_);
    return status;
}
