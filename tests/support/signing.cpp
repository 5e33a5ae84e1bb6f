/*
 * Produces RSASSA-PKCS1-v1_5 signatures over SHA-256 with the test keys and puts them into version
 * 3 records. test_signature hashes and pads the data, then exponentiates it. signature_entry
 * prefixes the length, and make_signed_record builds the record with that entry.
 */
#include "support/signing.h"

#include <cstring>

#include "crypto/bytes.h"
#include "crypto/vlong.h"
#include "image/record_writer.h"
#include "security/imgsign_primitives.h"
#include "support/test_keys.h"

namespace {

// Length of the padded block and of each signature, in bytes.
constexpr size_t kModulusLength = 256;
// DER of DigestInfo { AlgorithmIdentifier sha256 NULL, OCTET STRING of 32 bytes }, before the digest.
const uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

std::vector<uint8_t> test_signature(TestKey key, const uint8_t* data, size_t length) {
    uint8_t digest[32];
    int digest_length = 0;
    IMGSIGN_computeSHA256(data, static_cast<int>(length), digest, &digest_length);

    // 00 01 FF..FF 00 DigestInfo digest
    std::vector<uint8_t> block(kModulusLength, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // t is where DigestInfo starts: 256 - 19 - 32 = 205. So the zero separator is byte 204, and
    // bytes 2 to 203 keep 0xFF.
    const size_t t = kModulusLength - sizeof kSha256DigestInfo - sizeof digest;
    block[t - 1] = 0x00;
    std::memcpy(block.data() + t, kSha256DigestInfo, sizeof kSha256DigestInfo);
    std::memcpy(block.data() + t + sizeof kSha256DigestInfo, digest, sizeof digest);

    // Only TestKey::production selects the production numbers; any other value uses the
    // development key.
    const bool production = key == TestKey::production;
    const unsigned char* n = production ? test_keys::production_modulus : test_keys::development_modulus;
    const int n_length = production ? sizeof test_keys::production_modulus : sizeof test_keys::development_modulus;
    const unsigned char* d =
        production ? test_keys::production_private_exponent : test_keys::development_private_exponent;
    const int d_length =
        production ? sizeof test_keys::production_private_exponent : sizeof test_keys::development_private_exponent;
    // The padded block is raised to the private exponent modulo the modulus, and the result s is
    // the signature.
    VlongPtr m, e, mod, s;
    VLONG_vlongFromByteString(block.data(), static_cast<int>(block.size()), m.out(), nullptr);
    VLONG_vlongFromByteString(d, d_length, e.out(), nullptr);
    VLONG_vlongFromByteString(n, n_length, mod.out(), nullptr);
    VLONG_modexp(m.get(), e.get(), mod.get(), s.out(), nullptr);
    std::vector<uint8_t> signature(kModulusLength);
    // The buffer holds 256 bytes, and out_length tells the library how much room there is.
    int out_length = static_cast<int>(signature.size());
    VLONG_byteStringFromVlong(s.get(), signature.data(), &out_length);
    return signature;
}

std::vector<uint8_t> signature_entry(const std::vector<uint8_t>& signature) {
    std::vector<uint8_t> value(2 + signature.size());
    // Example: a 256-byte signature gives the value 01 00 followed by its bytes, 258 bytes in all.
    crypto::store16be(value.data(), static_cast<uint16_t>(signature.size()));
    std::memcpy(value.data() + 2, signature.data(), signature.size());
    return value;
}

std::vector<uint8_t> make_signed_record(uint32_t type, const std::string& payload, TestKey key, uint32_t id) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    // The signature covers the payload bytes only, not the header that build_record adds around
    // them.
    const std::vector<uint8_t> signature = test_signature(key, bytes, payload.size());
    // 3 is the header version, and the signature entry is the record's only tagged entry.
    return build_record(type, id, 3, {{kSignatureTag, signature_entry(signature)}}, bytes,
                        static_cast<uint32_t>(payload.size()));
}
