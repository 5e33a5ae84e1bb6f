/*
 * Reads RSA public keys from DER and converts keys to and from a flat serialised form. KEY_fromDER
 * parses once into a Parsed tree. It walks that tree first as SubjectPublicKeyInfo and, on a
 * structural or algorithm mismatch, as a bare PKCS#1 key. KEY_serialize and KEY_deserialize build
 * and check the byte layout given in keys.h, with big-endian length prefixes. Keys are filled only
 * through makeRSAKey, which releases a half-built key on failure.
 */
#include "crypto/keys.h"

#include <cstdlib>
#include <cstring>

#include "crypto/asn1.h"
#include "crypto/bytes.h"
#include "crypto/memstream.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// The first byte is the count of DER content bytes that follow, the form ASN1_compareOID takes.
constexpr unsigned char PKCS1_PREFIX[] = {8, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};  // 1.2.840.113549.1.1
constexpr uint8_t RSA_ENCRYPTION_ARC = 1;
constexpr int SERIALIZED_HEADER_LENGTH = 12;
constexpr uint8_t SERIALIZED_RSA_VERSION = 1;

// A parse of a DER buffer, released on every path.
struct Parsed {
    MemStream stream;
    StreamHandle handle;
    Asn1Item* root = nullptr;
    // The tree is released when the parse leaves scope, on every return path of the key readers.
    ~Parsed() { ASN1_free(&root); }
    int parse(const unsigned char* der, int length) {
        if (length < 0) return ERR_BAD_LENGTH;
        int status = MEMSTREAM_init(&stream, der, length, &handle);
        return status == OK ? ASN1_parse(handle, &root) : status;
    }
    // The root stands for the whole input, so the key's outermost SEQUENCE is its first child.
    const Asn1Item* top() const { return root ? root->firstChild : nullptr; }
};

bool isSequence(const Asn1Item* item) {
    return ASN1_checkTag(item, ASN1_TAG_SEQUENCE) == OK && (item->classBits & ASN1_CONSTRUCTED);
}

int makeRSAKey(AsymmetricKey* key, uint32_t e, const unsigned char* n, int nLength) {
    int status = CRYPTO_createRSAKey(key);
    if (status == OK) status = RSA_setPublicKey(static_cast<RSAKey*>(key->key), e, n, nLength);
    // A failure in either step leaves key released through CRYPTO_uninitAsymKey, so callers need
    // no cleanup.
    if (status != OK) CRYPTO_uninitAsymKey(key);
    return status;
}

int fromSubjectPublicKeyInfo(const Parsed& p, const Asn1Item* top, AsymmetricKey* key) {
    const Asn1Item *algorithm = nullptr, *bits = nullptr, *rsaKey = nullptr, *n = nullptr, *e = nullptr;
    uint8_t arc = 0;
    // KEY_fromDER has checked that top has exactly two children, so this lookup and the ones in
    // fromRSAPublicKey find them.
    ASN1_getChild(top, 1, &algorithm);
    int status = ASN1_compareOID(algorithm, p.handle, PKCS1_PREFIX, &arc, nullptr);
    if (status != OK) return status;
    // Only arc 1, rsaEncryption, under the matched prefix is taken.
    if (arc != RSA_ENCRYPTION_ARC) return ERR_ASN_OID_MISMATCH;
    // Expects a BIT STRING whose content parsed as DER, holding a SEQUENCE whose first element is
    // the modulus INTEGER.
    if (ASN1_getChild(top, 2, &bits) != OK || ASN1_checkTag(bits, ASN1_TAG_BIT_STRING) != OK || !bits->encapsulates ||
        ASN1_getChild(bits, 1, &rsaKey) != OK || ASN1_getChild(rsaKey, 1, &n) != OK ||
        ASN1_checkTag(n, ASN1_TAG_INTEGER) != OK) {
        return ERR_ASN_UNEXPECTED_STRUCTURE;
    }
    const unsigned char* modulus = ASN1_content(p.handle, n);
    int nLength = static_cast<int>(n->length);
    while (nLength > 0 && *modulus == 0) ++modulus, --nLength;  // the sign octet
    if (nLength > RSA_MAX_MODULUS_LENGTH) return ERR_ASN_MODULUS_TOO_LONG;
    if (ASN1_getChild(rsaKey, 2, &e) != OK || ASN1_checkTag(e, ASN1_TAG_INTEGER) != OK) {
        return ERR_ASN_UNEXPECTED_STRUCTURE;
    }
    // An exponent such as 65537, in three octets, fits in value; longer ones are refused rather
    // than truncated.
    if (e->length > 4) return ERR_ASN_EXPONENT_TOO_LONG;
    return makeRSAKey(key, e->value, modulus, nLength);
}

int fromRSAPublicKey(const Parsed& p, const Asn1Item* top, AsymmetricKey* key) {
    const Asn1Item *n = nullptr, *e = nullptr;
    ASN1_getChild(top, 1, &n);
    ASN1_getChild(top, 2, &e);
    if (ASN1_checkTag(n, ASN1_TAG_INTEGER) != OK || ASN1_checkTag(e, ASN1_TAG_INTEGER) != OK || e->length > 4) {
        return ERR_RSA_UNKNOWN_KEY_FORM;
    }
    return makeRSAKey(key, e->value, ASN1_content(p.handle, n), static_cast<int>(n->length));
}

void put32(unsigned char* p, int v) { store32be(p, static_cast<uint32_t>(v)); }

}  // namespace

int KEY_fromDER(const unsigned char* der, int length, AsymmetricKey* key) {
    if (!der || !key) return ERR_NULL_POINTER;
    Parsed p;
    int status = p.parse(der, length);
    if (status != OK) return status;
    const Asn1Item* top = p.top();
    // Three or more elements would be a private key, which this system never reads.
    if (!isSequence(top) || ASN1_childCount(top) != 2) return ERR_RSA_UNKNOWN_KEY_FORM;
    status = fromSubjectPublicKeyInfo(p, top, key);
    // Only input that is no SubjectPublicKeyInfo at all is tried as PKCS#1:
    // an RSA key refused for its exponent or modulus stays refused.
    if (status == ERR_ASN_UNEXPECTED_STRUCTURE || status == ERR_ASN_OID_MISMATCH) {
        // Example: a PKCS#1 key's first child is an INTEGER, not an AlgorithmIdentifier SEQUENCE,
        // so compareOID reports unexpected structure and this reading runs on the same tree.
        status = fromRSAPublicKey(p, top, key);
    }
    return status;
}

int KEY_fromDERAlt(const unsigned char* der, int length, AsymmetricKey* key) {
    if (!der || !key) return ERR_NULL_POINTER;
    Parsed p;
    int status = p.parse(der, length);
    // Parsing only checks that the input is well-formed DER; key is never touched.
    return status != OK ? status : ERR_UNKNOWN_KEY_FORM;
}

int KEY_serialize(const AsymmetricKey* key, unsigned char** out, int* length) {
    if (!key || !out || !length) return ERR_NULL_POINTER;
    if (key->type != KEY_TYPE_RSA) return ERR_UNSUPPORTED_SERIALIZED_KEY;
    const RSAKey* rsa = static_cast<const RSAKey*>(key->key);
    if (!rsa || !rsa->e || !rsa->n) return ERR_NULL_POINTER;
    int eLength = 0, nLength = 0;
    // Each byte string is sized by a first call with no buffer, then written by a second call into
    // the space reserved.
    VLONG_byteStringFromVlong(rsa->e, nullptr, &eLength);
    VLONG_byteStringFromVlong(rsa->n, nullptr, &nLength);
    // Example: byte strings of 3 and 256 bytes give 12 + 2 + 4 + 3 + 4 + 256 = 281.
    int total = SERIALIZED_HEADER_LENGTH + 2 + 4 + eLength + 4 + nLength;
    unsigned char* p = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(total)));
    if (!p) return ERR_MEM_ALLOC;
    p[7] = 1;
    p[11] = static_cast<unsigned char>(key->type);
    int at = SERIALIZED_HEADER_LENGTH;
    p[at++] = SERIALIZED_RSA_VERSION;
    p[at++] = static_cast<unsigned char>(rsa->privateKey);
    put32(p + at, eLength);
    VLONG_byteStringFromVlong(rsa->e, p + at + 4, &eLength);
    at += 4 + eLength;
    put32(p + at, nLength);
    VLONG_byteStringFromVlong(rsa->n, p + at + 4, &nLength);
    *out = p;
    *length = total;
    return OK;
}

int KEY_deserialize(const unsigned char* in, int length, AsymmetricKey* key) {
    if (!in || !key) return ERR_NULL_POINTER;
    if (length < SERIALIZED_HEADER_LENGTH + 2) return ERR_BAD_SERIALIZED_KEY;
    static const unsigned char header[11] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    if (memcmp(in, header, sizeof header) != 0) return ERR_BAD_SERIALIZED_KEY;
    // A set private flag in byte 13 is refused, so only public keys are read back.
    if (in[11] != KEY_TYPE_RSA || in[12] != SERIALIZED_RSA_VERSION || in[13] != 0) {
        return ERR_UNSUPPORTED_SERIALIZED_KEY;
    }
    // Two length-prefixed components that fill the rest exactly.
    int64_t at = SERIALIZED_HEADER_LENGTH + 2;
    const unsigned char* component[2];
    uint32_t componentLength[2];
    for (int i = 0; i < 2; ++i) {
        // at is 64-bit, so adding a 32-bit length taken from the input cannot overflow before
        // these bounds checks.
        if (at + 4 > length) return ERR_BAD_SERIALIZED_KEY;
        componentLength[i] = load32be(in + at);
        at += 4;
        if (componentLength[i] > static_cast<uint64_t>(length - at)) return ERR_BAD_SERIALIZED_KEY;
        component[i] = in + at;
        at += componentLength[i];
    }
    // Trailing bytes are refused. Example: for 281 bytes, e's length 3 moves at to 21 and n's
    // length 256 moves it to 281, which equals length.
    if (at != length || componentLength[0] > 4) return ERR_BAD_SERIALIZED_KEY;
    uint32_t e = 0;
    // Big-endian: the bytes 01 00 01 give 65537, and an empty exponent gives 0.
    for (uint32_t i = 0; i < componentLength[0]; ++i) e = (e << 8) | component[0][i];
    return makeRSAKey(key, e, component[1], static_cast<int>(componentLength[1]));
}
