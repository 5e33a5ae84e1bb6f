// A key file's bytes through the key store, and the key it yields through the
// signature check, on a simulated board with a serial number.
//
// Input: a flags byte (bit 0: the development key's file, else the production
// key's; bit 1: the rest is key text that the fuzz target encrypts under the unit's
// serial number as the key store would, else the file's bytes as they are), then the bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto_init.h"
#include "fuzz_board.h"
#include "hw/i2c.h"
#include "security/imgsign_primitives.h"
#include "security/key_store.h"
#include "support/signing.h"
#include "system/paths.h"

namespace {

constexpr unsigned char kMessage[] = "the image that was signed";
unsigned char message_digest[32];
std::vector<uint8_t> message_signature;

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_board({});
    CRYPTO_initialize();
    int length = 0;
    IMGSIGN_computeSHA256(kMessage, sizeof kMessage, message_digest, &length);
    message_signature = test_signature(TestKey::production, kMessage, sizeof kMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const char* path = data[0] & 1 ? kDevelopmentKeyPath : kProductionKeyPath;
    fuzz::power_on("");
    if (data[0] & 2) {
        uint8_t serial[kSerialNumberSize] = {};
        read_serial_number(serial);
        int length = 0;
        const std::unique_ptr<unsigned char[]> file =
            imgsign_encrypt(serial, sizeof serial, data + 1, static_cast<int>(size - 1), &length);
        if (!file) std::abort();
        fuzz::put_file(path, file.get(), static_cast<size_t>(length));
    } else {
        fuzz::put_file(path, data + 1, size - 1);
    }

    KeyBlob blob;
    std::memset(&blob, 0, sizeof blob);
    if (!imgsign_loadKey(&blob, path)) return 0;
    check(blob.length <= kKeyFileMaxSize);
    AsymKeyHolder key;
    CA_MGMT_convertPublicKey(blob.text, blob.length, key.get());
    IMGSIGN_verifySignature(message_digest, sizeof message_digest, message_signature.data(),
                            static_cast<int>(message_signature.size()), blob.text, blob.length);
    return 0;
}
