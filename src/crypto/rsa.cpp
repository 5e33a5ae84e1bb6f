/*
 * Holds RSA public keys behind a typed AsymmetricKey and verifies PKCS#1 v1.5 signatures as far as
 * the signed digest. RSA_setPublicKey loads e and n as vlongs. RSA_verifyDigest checks the
 * signature length against the modulus, then RSA_verifyBlock undoes the RSA operation and strips
 * the 00 01 FF..FF 00 padding. decodeDigestInfo parses the payload through a memory stream, finds
 * the algorithm in DIGEST_ALGORITHMS, rebuilds the expected DER bytes with encodeDigestInfo and
 * requires them to match the payload byte for byte. Key objects are owned on the heap by their
 * holder and are wiped when released.
 */
#include "crypto/rsa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/asn1.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/memstream.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// Takes a pointer to the caller's pointer and nulls it; a null key does nothing. Both vlongs are
// released before the struct is wiped and freed.
void freeRSAKey(RSAKey** key) {
    if (!*key) return;
    if ((*key)->e) VLONG_freeVlong(&(*key)->e, nullptr);
    if ((*key)->n) VLONG_freeVlong(&(*key)->n, nullptr);
    wipe(*key, sizeof(RSAKey));
    free(*key);
    *key = nullptr;
}

int copyVlong(const vlong* source, vlong** destination) {
    int length = 0;
    // Exports in two passes: a null buffer asks only for the length, then the bytes go into a
    // ByteBuffer that frees them on return.
    int status = VLONG_byteStringFromVlong(source, nullptr, &length);
    ByteBuffer bytes;
    if (status == OK && length > 0) {
        *bytes.out() = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
        *bytes.lengthOut() = length;
        // If the allocation fails, the error is returned before any destination vlong is made.
        if (!bytes.get()) return ERR_MEM_ALLOC;
        status = VLONG_byteStringFromVlong(source, bytes.get(), &length);
    }
    // A zero-length export skips the allocation and passes a null buffer with length 0 to the
    // import.
    if (status == OK) status = VLONG_vlongFromByteString(bytes.get(), length, destination, nullptr);
    return status;
}

// DigestInfo algorithm identifiers, by the DER content bytes of their OIDs
// (a leading length byte, then the content). A prefix entry takes one more
// single-byte arc.
struct DigestAlgorithm {
    const unsigned char* oid;
    bool prefix;
    // The extra arc byte of a prefix entry; 0 for the full OIDs.
    uint8_t arc;
    // The digest's byte count, fixed for each algorithm; the OCTET STRING must have exactly this
    // length.
    int digestLength;
    int algorithm;
};

constexpr unsigned char RSADSI_DIGEST[] = {7, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};    // 1.2.840.113549.2
constexpr unsigned char NIST_HASH[] = {8, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};  // 2.16.840.1.101.3.4.2
constexpr unsigned char SHA1_OID[] = {5, 0x2B, 0x0E, 0x03, 0x02, 0x1A};                     // 1.3.14.3.2.26
constexpr unsigned char SHA1_RSA_OID[] = {5, 0x2B, 0x0E, 0x03, 0x02, 0x1D};                 // 1.3.14.3.2.29

// Entries are looked up by OID pointer and arc, so each pair appears once. The two SHA-1 entries
// both report HASH_SHA1.
constexpr DigestAlgorithm DIGEST_ALGORITHMS[] = {
    {RSADSI_DIGEST, true, 2, 16, 2},  // MD2
    {RSADSI_DIGEST, true, 4, 16, 3},  // MD4
    {RSADSI_DIGEST, true, 5, 16, HASH_MD5},  {NIST_HASH, true, 1, 32, HASH_SHA256},
    {NIST_HASH, true, 2, 48, HASH_SHA384},   {NIST_HASH, true, 3, 64, HASH_SHA512},
    {NIST_HASH, true, 4, 28, HASH_SHA224},   {SHA1_OID, false, 0, 20, HASH_SHA1},
    {SHA1_RSA_OID, false, 0, 20, HASH_SHA1},
};

// Recognises the AlgorithmIdentifier, in the order of the prefixes: the
// RSADSI digests, the NIST hashes, then the two SHA-1 OIDs.
int matchAlgorithm(const Asn1Item* identifier, StreamHandle handle, const DigestAlgorithm** found) {
    // If no OID matches, the status returned is that of the last comparison.
    int status = ERR_ASN_OID_MISMATCH;
    for (const unsigned char* oid : {RSADSI_DIGEST, NIST_HASH, SHA1_OID, SHA1_RSA_OID}) {
        bool prefix = oid == RSADSI_DIGEST || oid == NIST_HASH;
        uint8_t arc = 0;
        // For a prefix, the single arc after it comes back in arc. For the full OIDs arc stays 0,
        // which matches their table entries.
        status = ASN1_compareOID(identifier, handle, oid, prefix ? &arc : nullptr, nullptr);
        if (status != OK) continue;
        for (const DigestAlgorithm& a : DIGEST_ALGORITHMS) {
            if (a.oid == oid && a.arc == arc) {
                *found = &a;
                return OK;
            }
        }
        return ERR_ASN_OID_MISMATCH;  // a known prefix with an arc that is no known digest
    }
    return status;
}

// The one DER encoding a DigestInfo of this algorithm and digest may have.
int encodeDigestInfo(const DigestAlgorithm& a, const unsigned char* digest, unsigned char* out) {
    // For SHA-256, NIST_HASH has 8 content bytes plus the arc, so oidLength is 9. identifierLength
    // is 2 + 9 + 2 = 13, covering the OID header and the NULL. The outer length is 2 + 13 + 2 + 32
    // = 49, and the whole encoding is 51 bytes. SHA-512, the largest, gives 83. Every length stays
    // under 128, so each fits the one-byte short form.
    int oidLength = a.oid[0] + (a.prefix ? 1 : 0);
    int identifierLength = 2 + oidLength + 2;
    int n = 0;
    out[n++] = 0x30;
    out[n++] = static_cast<unsigned char>(2 + identifierLength + 2 + a.digestLength);
    out[n++] = 0x30;
    out[n++] = static_cast<unsigned char>(identifierLength);
    out[n++] = 0x06;
    out[n++] = static_cast<unsigned char>(oidLength);
    memcpy(out + n, a.oid + 1, a.oid[0]);
    n += a.oid[0];
    if (a.prefix) out[n++] = a.arc;
    // The AlgorithmIdentifier's parameters are always an explicit NULL.
    out[n++] = 0x05;
    out[n++] = 0x00;
    out[n++] = 0x04;
    out[n++] = static_cast<unsigned char>(a.digestLength);
    memcpy(out + n, digest, static_cast<size_t>(a.digestLength));
    return n + a.digestLength;
}

// The DigestInfo that the block's payload must be: the digest algorithm's identifier and the digest,
// in the one DER encoding; the digest and its algorithm come out.
int decodeDigestInfo(const unsigned char* payload, int length, unsigned char* digest, int* digestLength,
                     int* algorithm) {
    MemStream stream;
    StreamHandle handle;
    Asn1Item* root = nullptr;
    int status = MEMSTREAM_init(&stream, payload, length, &handle);
    // Any parse failure becomes a structure error. root may still be set, and it is freed at the
    // end.
    if (status == OK && ASN1_parse(handle, &root) != OK) status = ERR_ASN_UNEXPECTED_STRUCTURE;
    const Asn1Item* info = root ? root->firstChild : nullptr;
    const Asn1Item *identifier = nullptr, *octets = nullptr;
    const DigestAlgorithm* a = nullptr;
    if (status == OK &&
        (!info || int64_t{info->headerSize} + info->length != length || ASN1_getChild(info, 1, &identifier) != OK)) {
        status = ERR_ASN_UNEXPECTED_STRUCTURE;
    }
    if (status == OK) status = matchAlgorithm(identifier, handle, &a);
    if (status == OK) status = ASN1_getChild(info, 2, &octets);
    // The digest must have the algorithm's exact length and must end at the last payload byte.
    if (status == OK && (static_cast<int>(octets->length) != a->digestLength ||
                         int64_t{octets->dataOffset} + octets->length != length)) {
        status = ERR_ASN_BAD_LENGTH;
    }
    const unsigned char* content = status == OK ? ASN1_content(handle, octets) : nullptr;
    if (status == OK) {
        // Rebuild the expected bytes and compare: no other encoding of the
        // same value (BER lengths, other parameters, more elements) passes.
        unsigned char expected[128];
        // content points into the payload through the stream, so the rebuilt bytes match the
        // payload only if every header byte is in the one canonical form.
        int expectedLength = encodeDigestInfo(*a, content, expected);
        if (expectedLength != length || memcmp(expected, payload, static_cast<size_t>(length)) != 0) {
            status = ERR_ASN_UNEXPECTED_STRUCTURE;
        }
        wipe(expected, sizeof expected);
    }
    if (status == OK) {
        // Zeroing the caller's whole buffer leaves nothing behind a shorter digest, so digest must
        // hold CRYPTO_MAX_DIGEST_LENGTH bytes.
        memset(digest, 0, CRYPTO_MAX_DIGEST_LENGTH);
        memcpy(digest, content, static_cast<size_t>(a->digestLength));
        *digestLength = a->digestLength;
        *algorithm = a->algorithm;
    }
    // Runs on every path, including failures after a partial parse.
    ASN1_free(&root);
    return status;
}

}  // namespace

int CRYPTO_initAsymKey(AsymmetricKey* key) {
    if (!key) return ERR_NULL_POINTER;
    key->type = KEY_TYPE_NONE;
    key->key = nullptr;
    return OK;
}

int CRYPTO_uninitAsymKey(AsymmetricKey* key) {
    if (!key) return ERR_NULL_POINTER;
    switch (key->type) {
        case KEY_TYPE_NONE:
            break;
        case KEY_TYPE_RSA: {
            RSAKey* rsa = static_cast<RSAKey*>(key->key);
            freeRSAKey(&rsa);
            break;
        }
        default:
            // An unknown type returns without touching the key, so its object is neither freed nor
            // dropped from the holder.
            return ERR_BAD_KEY_TYPE;
    }
    // Reset after the release, so a second call or the AsymKeyHolder destructor finds nothing to
    // free.
    key->type = KEY_TYPE_NONE;
    key->key = nullptr;
    return OK;
}

int CRYPTO_createRSAKey(AsymmetricKey* key) {
    // Releases any existing key first. If the allocation fails, the holder is left with type none
    // and a null key.
    int status = CRYPTO_uninitAsymKey(key);
    if (status != OK) return status;
    key->key = calloc(1, sizeof(RSAKey));
    if (!key->key) return ERR_MEM_ALLOC;
    key->type = KEY_TYPE_RSA;
    return OK;
}

int CRYPTO_copyAsymKey(AsymmetricKey* destination, const AsymmetricKey* source) {
    if (!destination || !source) return ERR_NULL_POINTER;
    // Checked before the destination is released, so a bad source leaves the destination as it
    // was.
    if (source->type != KEY_TYPE_NONE && source->type != KEY_TYPE_RSA) return ERR_BAD_KEY_TYPE;
    int status = CRYPTO_uninitAsymKey(destination);
    if (status != OK || source->type == KEY_TYPE_NONE) return status;
    if ((status = CRYPTO_createRSAKey(destination)) != OK) return status;
    const RSAKey* from = static_cast<const RSAKey*>(source->key);
    RSAKey* to = static_cast<RSAKey*>(destination->key);
    to->privateKey = from->privateKey;
    // If a copy fails, the destination keeps the parts already copied and stays an RSA key that
    // uninit can free.
    if (from->e && (status = copyVlong(from->e, &to->e)) != OK) return status;
    if (from->n && (status = copyVlong(from->n, &to->n)) != OK) return status;
    return OK;
}

int RSA_setPublicKey(RSAKey* key, uint32_t e, const unsigned char* n, int nLength) {
    if (!key) return ERR_RSA_NO_KEY;
    if (e < 2) return ERR_BAD_EXPONENT;
    if (!n && nLength > 0) return ERR_NULL_POINTER;
    // An RSA modulus is odd, and PKCS#1 needs 11 bytes around any payload.
    while (nLength > 0 && *n == 0) ++n, --nLength;
    // Leading zeros are stripped first, so 00 followed by ten bytes is still too short. With
    // nLength 0 the length test fails first and n is never indexed.
    if (nLength < RSA_MIN_MODULUS_LENGTH || !(n[nLength - 1] & 1)) return ERR_RSA_BAD_MODULUS;
    // The old components are freed only after every check has passed, so a refused key keeps its
    // previous e and n.
    if (key->e) VLONG_freeVlong(&key->e, nullptr);
    if (key->n) VLONG_freeVlong(&key->n, nullptr);
    key->privateKey = 0;
    int status = VLONG_makeVlongFromUnsignedValue(e, &key->e, nullptr);
    if (status == OK) status = VLONG_vlongFromByteString(n, nLength, &key->n, nullptr);
    return status;
}

int RSA_modulusLength(const RSAKey* key, int* length) {
    if (!key || !key->n || !length) return ERR_NULL_POINTER;
    return VLONG_byteStringFromVlong(key->n, nullptr, length);
}

int RSA_verifyBlock(const RSAKey* key, const unsigned char* signature, unsigned char* out, int* outLength) {
    if (!key) return ERR_RSA_NO_KEY;
    if (!signature || !out || !outLength) return ERR_NULL_POINTER;
    int k = 0;
    int status = RSA_modulusLength(key, &k);
    if (status != OK) return status;
    // Bounds the modulus before any arithmetic. k is the byte length of n and also the number of
    // signature bytes read below.
    if (k > RSA_MAX_MODULUS_LENGTH) return ERR_RSA_MODULUS_TOO_LONG;
    // Refuses a missing exponent and one that uses more than one vlong unit.
    if (!key->e || key->e->used > 1) return ERR_RSA_BAD_EXPONENT;

    // The exponentiation's temporaries go to a queue released (wiped) here.
    vlong* queue = nullptr;
    VlongPtr s, m;
    // Exactly k signature bytes are read; RSA_verifyDigest makes sure the caller's length equals
    // k.
    status = VLONG_vlongFromByteString(signature, k, s.out(), nullptr);
    // A representative not below the modulus is not a signature (RFC 8017,
    // RSAVP1); accepting it would let s + n pass for s.
    if (status == OK && VLONG_compareUnsigned(s.get(), key->n) >= 0) status = ERR_RSA_BAD_SIGNATURE;
    if (status == OK) status = VLONG_modexp(s.get(), key->e, key->n, m.out(), &queue);
    if (status == OK) status = VLONG_byteStringFromVlong(m.get(), out, &k);
    // Freed whether or not the steps before it succeeded.
    VLONG_freeVlongQueue(&queue);
    if (status != OK) return status;

    // 00 01, then FF bytes up to the first 00, which must come at index 10 or
    // later: at least eight FF bytes. No separator at all is no block either.
    int separator = 2;
    while (separator < k && out[separator] == 0xFF) ++separator;
    // Worked case with k = 11: 00 01, FF at indices 2..9, then 00 at index 10 gives separator 10
    // and an empty payload. One FF fewer puts the 00 at index 9, which fails. The scan stops at k,
    // so no byte past the block is read.
    if (k < 11 || out[0] != 0x00 || out[1] != 0x01 || separator == k || out[separator] != 0x00 || separator < 10) {
        wipe(out, static_cast<size_t>(k));
        return ERR_RSA_BAD_SIGNATURE;
    }
    int payload = k - separator - 1;
    // The payload is moved to the front of the same buffer; the source and destination overlap, so
    // memmove is used.
    memmove(out, out + separator + 1, static_cast<size_t>(payload));
    *outLength = payload;
    return OK;
}

int RSA_verifyDigest(const RSAKey* key, const unsigned char* signature, int signatureLength, unsigned char* digest,
                     int* digestLength, int* algorithm) {
    if (!signature || !digest || !digestLength || !key || !algorithm) return ERR_NULL_POINTER;
    int k = 0;
    int status = RSA_modulusLength(key, &k);
    if (status != OK) return status;
    // A signature shorter or longer than the modulus is refused before decoding, so the
    // signature's leading zero bytes must be kept.
    if (signatureLength != k) return ERR_ASN_BAD_LENGTH;
    ByteBuffer block;
    *block.out() = static_cast<unsigned char*>(malloc(static_cast<size_t>(k > 0 ? k : 1)));
    *block.lengthOut() = k;
    // ByteBuffer owns the block and frees it on every return. At least one byte is asked for, so
    // malloc never gets 0.
    if (!block.get()) return ERR_MEM_ALLOC;
    int payload = 0;
    status = RSA_verifyBlock(key, signature, block.get(), &payload);
    if (status != OK) return status;
    // Only the payload, with its padding stripped, goes to the DigestInfo check.
    return decodeDigestInfo(block.get(), payload, digest, digestLength, algorithm);
}
