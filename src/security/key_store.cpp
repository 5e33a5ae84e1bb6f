#include "security/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "crypto/aes.h"
#include "crypto/bytes.h"
#include "crypto/status.h"
#include "hw/i2c.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "security/builtin_keys.h"
#include "security/imgsign_primitives.h"

namespace {

constexpr int kAesKeyLength = 16;
// What the serial buffer holds when the EEPROM read delivers nothing; it then counts as a set serial.
constexpr char kSerialFill[] = "plinkvestrow";
static_assert(sizeof kSerialFill - 1 == kSerialNumberSize);

// Deletes the AES context on every path out of a cipher operation.
class AesContextHolder {
  public:
    explicit AesContextHolder(AESContext* context) : context_(context) {}
    AesContextHolder(const AesContextHolder&) = delete;
    AesContextHolder& operator=(const AesContextHolder&) = delete;
    ~AesContextHolder() {
        if (context_) DeleteAESCtx(&context_);
    }
    AESContext* get() const { return context_; }

  private:
    AESContext* context_;
};

// The 16-byte AES key: the key material (at most 16 bytes) followed by zeros.
void make_aes_key(const unsigned char* keyMaterial, int keyMaterialLength, unsigned char key[kAesKeyLength]) {
    std::memset(key, 0, kAesKeyLength);
    const int used = keyMaterialLength < kAesKeyLength ? keyMaterialLength : kAesKeyLength;
    if (keyMaterial && used > 0) std::memcpy(key, keyMaterial, static_cast<size_t>(used));
}

const char* builtin_key_of(const char* path) {
    if (std::strcmp(path, kProductionKeyPath) == 0) return kBuiltinProductionKey;
    if (std::strcmp(path, kDevelopmentKeyPath) == 0) return kBuiltinDevelopmentKey;
    return nullptr;
}

// Whether a key file's text is a public key.
bool holds_key(const unsigned char* text, int length) {
    return length > 0 && CA_MGMT_convertPublicKey(text, length, nullptr) == crypto::OK;
}

int use_builtin_key(KeyBlob* blob, const char* builtin) {
    std::memcpy(blob->text, builtin, kBuiltinKeySize);
    blob->length = kBuiltinKeyLength;
    return 1;
}

}  // namespace

std::unique_ptr<unsigned char[]> imgsign_encrypt(const unsigned char* keyMaterial, int keyMaterialLength,
                                                 const unsigned char* data, int dataLength, int* outLength) {
    if (dataLength < 0 || !data) return nullptr;
    const int padded = (dataLength + AES_BLOCK_LENGTH - 1) / AES_BLOCK_LENGTH * AES_BLOCK_LENGTH;
    unsigned char iv[AES_BLOCK_LENGTH] = {};
    unsigned char key[kAesKeyLength];
    make_aes_key(keyMaterial, keyMaterialLength, key);

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[padded > 0 ? padded : 1]());
    if (!buffer) {
        crypto::wipe(key, sizeof key);
        os::puts("Encrypt malloc failed!");
        return nullptr;
    }
    std::memcpy(buffer.get(), data, static_cast<size_t>(dataLength));
    AesContextHolder context(CreateAESCtx(key, kAesKeyLength, 1));
    crypto::wipe(key, sizeof key);
    if (!context.get()) {
        os::puts("CreateAESCtx(encrypt) failed!");
        return nullptr;
    }
    const int status = DoAES(context.get(), buffer.get(), padded, 1, iv);
    if (status < 0) {
        os::printf("Do aes encryption failed. rc=%d", status);
        return nullptr;
    }
    *outLength = padded;
    return buffer;
}

std::unique_ptr<unsigned char[]> imgsign_decrypt(const unsigned char* keyMaterial, int keyMaterialLength,
                                                 const unsigned char* data, int dataLength, int* outLength) {
    if (dataLength < 0 || !data || dataLength % AES_BLOCK_LENGTH != 0) {
        os::printf("Input data is not AES size correct");
        return nullptr;
    }
    unsigned char iv[AES_BLOCK_LENGTH] = {};
    unsigned char key[kAesKeyLength];
    make_aes_key(keyMaterial, keyMaterialLength, key);
    AesContextHolder context(CreateAESCtx(key, kAesKeyLength, 0));
    crypto::wipe(key, sizeof key);
    if (!context.get()) {
        os::printf("%s: CreateAESCtx(decrypt) failed!\n", "imgsign_decrypt");
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[dataLength > 0 ? dataLength : 1]);
    if (!buffer) return nullptr;
    std::memcpy(buffer.get(), data, static_cast<size_t>(dataLength));
    const int status = DoAES(context.get(), buffer.get(), dataLength, 0, iv);
    if (status < 0) {
        os::printf("Do aes failed. rc=%d", status);
        return nullptr;
    }
    const void* zero = std::memchr(buffer.get(), 0, static_cast<size_t>(dataLength));
    *outLength = zero ? static_cast<int>(static_cast<const unsigned char*>(zero) - buffer.get()) : dataLength;
    return buffer;
}

int imgsign_createKeyFile(const char* text, int textLength, const char* path, const unsigned char* keyMaterial,
                          int keyMaterialLength) {
    int length = 0;
    std::unique_ptr<unsigned char[]> cipher = imgsign_encrypt(
        keyMaterial, keyMaterialLength, reinterpret_cast<const unsigned char*>(text), textLength, &length);
    if (!cipher) return 0;
    const os::Replaced result =
        os::replace_file(path, 0644, static_cast<uint64_t>(length), [] { return true; },
                         [&](int fd) { return os::write_all(fd, cipher.get(), static_cast<size_t>(length)); });
    if (result == os::Replaced::done) return 1;
    // What a write in place left of the file would not decrypt: leave none behind.
    if (result == os::Replaced::not_written) os::unlink(path);
    os::printf("ERROR creating file %s\n", path);
    return 0;
}

int imgsign_loadKey(KeyBlob* blob, const char* path) {
    if (!blob) return 0;
    uint8_t serial[kSerialNumberSize];
    std::memcpy(serial, kSerialFill, sizeof serial);
    // A read that fails leaves the fill, under which a unit whose EEPROM never reads keeps its files.
    const bool serial_read = try_read_serial_number(serial);
    bool serial_set = false;
    for (uint8_t b : serial) serial_set |= b != 0;

    const char* builtin = builtin_key_of(path);
    if (!serial_set) {
        os::puts("WARNING: Serial # not set on this unit. Built in keys must be used");
        return builtin ? use_builtin_key(blob, builtin) : 0;
    }

    blob->length = 0;
    struct stat st;
    const bool missing = os::stat(path, &st) != 0;
    // Without the serial number no key file is written: one made under the fill would not
    // decode once the serial reads again, and a key file that holds something is never rewritten.
    if (builtin && !serial_read && (missing || st.st_size == 0)) {
        os::puts("WARNING: Serial # could not be read on this unit. Built in keys must be used");
        return use_builtin_key(blob, builtin);
    }
    if (missing) {
        if (builtin) imgsign_createKeyFile(builtin, kBuiltinKeySize, path, serial, sizeof serial);
        if (os::stat(path, &st) != 0) {
            os::puts("ERROR - unable to find system key");
            return 0;
        }
    }
    if (st.st_size > kKeyFileMaxSize) {
        os::printf("ERROR loading key as length too long %lld > %d\n", static_cast<long long>(st.st_size),
                   kKeyFileMaxSize);
        return 0;
    }
    // At most the limit, whatever the file's size has become since it was looked at.
    const ssize_t length = os::read_file_up_to(path, blob->text, kKeyFileMaxSize);
    if (length < 0) return 0;
    if (length == 0 && builtin) {
        // An empty key file would refuse every signed image for ever: it counts as missing and
        // is made again from the built-in key, for the next load.
        imgsign_createKeyFile(builtin, kBuiltinKeySize, path, serial, sizeof serial);
        return 0;
    }

    int textLength = 0;
    std::unique_ptr<unsigned char[]> plain =
        imgsign_decrypt(serial, sizeof serial, blob->text, static_cast<int>(length), &textLength);
    if (!plain) return 0;
    if (builtin && !holds_key(plain.get(), textLength)) {
        // Made under another serial number, or damaged: it may still hold the unit's own key,
        // so it is not replaced by the built-in one.
        os::printf("ERROR - key file %s does not decode on this unit. Left as it is\n", path);
        return 0;
    }
    std::memcpy(blob->text, plain.get(), static_cast<size_t>(textLength));
    blob->length = static_cast<uint16_t>(textLength);
    return 1;
}

int imgsign_checkKeys() {
    KeyBlob blob;
    return imgsign_loadKey(&blob, kProductionKeyPath) && imgsign_loadKey(&blob, kDevelopmentKeyPath) ? 1 : 0;
}
