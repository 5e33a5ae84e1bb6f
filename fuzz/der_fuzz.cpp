// Key text from outside: DER in both key forms, the serialised key form, the
// DER tree itself, PEM armour stripping and Base64, all on every input.
#include <cstdlib>
#include <cstring>

#include "crypto/asn1.h"
#include "crypto/base64.h"
#include "crypto/crypto_init.h"
#include "crypto/keys.h"
#include "crypto/memstream.h"
#include "security/imgsign_primitives.h"

namespace {

// Aborting turns a broken property into a crash that libFuzzer records as a finding.
void check(bool holds) {
    if (!holds) std::abort();
}

// A key that decoded serialises and reads back as the same bytes.
void check_round_trip(const AsymmetricKey* key) {
    unsigned char* first = nullptr;
    int first_length = 0;
    // If the key does not serialise, there is nothing to compare, so the round trip is skipped.
    if (KEY_serialize(key, &first, &first_length) != 0) return;
    AsymKeyHolder copy;
    // Bytes just produced by KEY_serialize must always deserialise, and must serialise again to
    // exactly the same length and bytes.
    check(KEY_deserialize(first, first_length, copy.get()) == 0);
    unsigned char* second = nullptr;
    int second_length = 0;
    check(KEY_serialize(copy.get(), &second, &second_length) == 0);
    check(first_length == second_length && std::memcmp(first, second, static_cast<size_t>(first_length)) == 0);
    std::free(first);
    std::free(second);
}

// Every item's content lies inside the input.
void walk(const Asn1Item* item, StreamHandle handle, const uint8_t* data, size_t size) {
    // Siblings are followed through next and children through recursion, so every item in the tree
    // is checked. Items with no content pointer are skipped.
    for (; item; item = item->next) {
        if (const unsigned char* content = ASN1_content(handle, item))
            check(content >= data && content + item->length <= data + size);
        walk(item->firstChild, handle, data, size);
    }
}

void der_tree(const uint8_t* data, size_t size) {
    MemStream stream;
    StreamHandle handle;
    if (MEMSTREAM_init(&stream, data, static_cast<int32_t>(size), &handle) != 0) return;
    Asn1Item* root = nullptr;
    // The walk begins at the root's first child, so the root item itself is not bounds-checked.
    if (ASN1_parse(handle, &root) == 0) walk(root->firstChild, handle, data, size);
    ASN1_free(&root);
    // ASN1_free must leave the pointer null, and this holds on the failed-parse path too.
    check(root == nullptr);
}

void der_keys(const uint8_t* data, int size) {
    AsymKeyHolder key;
    if (KEY_fromDER(data, size, key.get()) == 0) check_round_trip(key.get());
    AsymKeyHolder alt;
    // The result is ignored: the call runs only so that the sanitizers see its reads.
    KEY_fromDERAlt(data, size, alt.get());
    AsymKeyHolder serialised;
    if (KEY_deserialize(data, size, serialised.get()) == 0) check_round_trip(serialised.get());
}

void pem_and_base64(const uint8_t* data, int size) {
    unsigned char* base64 = nullptr;
    int base64_length = 0;
    if (PEM_strip(data, size, &base64, &base64_length) == 0) {
        unsigned char* der = nullptr;
        int der_length = 0;
        if (BASE64_decode(base64, base64_length, &der, &der_length) == 0) {
            der_keys(der, der_length);
            std::free(der);
        }
        std::free(base64);
    }
    unsigned char* der = nullptr;
    int der_length = 0;
    // Base64 is also tried on the raw input, not only on text left after PEM stripping.
    if (BASE64_decode(data, size, &der, &der_length) == 0) std::free(der);
    AsymKeyHolder key;
    CA_MGMT_convertPublicKey(data, size, key.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CRYPTO_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 64 KiB are skipped, which keeps each run short and makes the int cast below
    // exact.
    if (size > 1 << 16) return 0;
    const int length = static_cast<int>(size);
    der_tree(data, size);
    der_keys(data, length);
    pem_and_base64(data, length);
    return 0;
}
