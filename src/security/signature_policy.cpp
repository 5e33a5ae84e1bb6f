/*
 * Decides whether a sub-image record may be installed. The tag-3 signature entry is found inside a
 * version 3 header. The payload is then hashed, or a caller's digest is taken, and checked against
 * the production key, then against the development key when developer images run or low security
 * mode is on. The console is asked only when both hold and every check failed. Unsigned records go
 * to imgsign_handleUnsigned. Whether developer images run is judged from the rfs partition and
 * kept in two file-level ints until imgsign_forgetDeveloperImages clears them.
 */
#include "security/signature_policy.h"

#include <fcntl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "console/console_prompts.h"
#include "crypto/bytes.h"
#include "hw/flash.h"
#include "image/container.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "security/imgsign_primitives.h"
#include "security/key_store.h"
#include "security/low_security.h"
#include "system/paths.h"

namespace {

// Bytes in a SHA-256 digest; every digest buffer here is sized by it.
constexpr int kDigestLength = 32;

// Cache for imgsign_isDeveloperImages: known is set only after a definite judgement, and value
// holds that judgement.
int developer_images_known = 0;
int developer_images_value = 0;

// SHA-256 of the payload; prints the failure.
bool payload_digest(const SignedParts& parts, unsigned char digest[kDigestLength], int* digestLength) {
    // Cleared first, so a failed hash leaves zeros rather than whatever the caller's buffer held.
    for (int i = 0; i < kDigestLength; ++i) digest[i] = 0;
    // The int cast keeps the value, because find_header_signature rejects payload lengths above
    // INT_MAX before any payload is hashed.
    const int status =
        IMGSIGN_computeSHA256(parts.payload, static_cast<int>(parts.payload_length), digest, digestLength);
    if (status != 0) os::printf("HASH calculation for signed image failed: rc = %d \n", status);
    return status == 0;
}

bool signature_verifies(const SignedParts& parts, const unsigned char* digest, int digestLength, const KeyBlob& key) {
    return IMGSIGN_verifySignature(digest, digestLength, parts.signature, parts.signature_length, key.text,
                                   key.length) == 0;
}

// Prints the verdict and flushes stdout so it shows before later output; 1 for accepted, 0 for
// rejected.
int closing(bool accepted) {
    os::printf(accepted ? " Image signature verified. " : " Image rejected. ");
    os::fflush_stdout();
    return accepted ? 1 : 0;
}

// The developer-images decision without the cache: 1 or 0 when known, -1 when it cannot be told now.
int judge_root_file_system() {
    // UniqueFd closes the partition on every early return below.
    os::UniqueFd rfs(os::open(flash_device_path(FlashPartition::rfs), O_RDONLY));
    // Every -1 leaves the cache unset, so the next imgsign_isDeveloperImages call reads the
    // partition again.
    if (!rfs.valid()) return -1;
    uint8_t first[kRecordProbeLength];
    if (!os::pread_all(rfs.get(), first, sizeof first, 0)) return -1;
    // A root file system without a version 3 header comes from a developer's build.
    if (crypto::load32be(first + 16) != kHdr3Marker) return 1;

    RecordHeader header;
    FlashGeometry geometry;
    // The header must decode and its total length must fit the partition before that many bytes
    // are allocated and read.
    if (decode_record_header(first, &header) != HeaderCheck::ok || !flash_get_geometry(rfs.get(), &geometry) ||
        header.total_length > geometry.size)
        return -1;
    // nothrow allocation: a length too large to allocate gives -1 instead of an exception.
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[header.total_length]);
    if (!record || !os::pread_all(rfs.get(), record.get(), header.total_length, 0)) return -1;
    // Closed early, since the whole record is now in memory.
    rfs.reset();

    SignedParts parts;
    if (find_signed_parts(record.get(), header.total_length, &parts) != Signature::present) return -1;
    unsigned char digest[kDigestLength];
    int digestLength = 0;
    if (!payload_digest(parts, digest, &digestLength)) return -1;
    KeyBlob key;
    if (!imgsign_loadKey(&key, kDevelopmentKeyPath)) return -1;
    // Signed with the development key gives 1; any other signature gives 0, so production-signed
    // roots count as not developer images.
    return signature_verifies(parts, digest, digestLength, key) ? 1 : 0;
}

// Records come from sticks and serial lines: every length is checked against the record.
// Reads nothing past the record's header.
Signature find_header_signature(const uint8_t* image, uint32_t length, RecordHeader* header, SignedParts* parts) {
    // Under 20 bytes cannot hold the marker at offsets 16 to 19, so such a record, like one
    // without the marker, is treated as unsigned.
    if (length < 20 || crypto::load32be(image + 16) != kHdr3Marker) return Signature::absent;
    // Each length the header claims is checked against the buffer before use; for example, a
    // header claiming 5000 total bytes in a 4096-byte buffer is malformed.
    if (length < kRecordProbeLength || decode_record_header(image, header) != HeaderCheck::ok ||
        header->header_length > length || header->total_length > length || header->payload_length > INT_MAX)
        return Signature::malformed;
    // Only the header_length bytes are searched: 1 means found, 0 means no entry, any other result
    // means malformed.
    switch (find_signature(image, header->header_length, &parts->signature, &parts->signature_length)) {
        case 1:
            return Signature::present;
        case 0:
            return Signature::absent;
        default:
            return Signature::malformed;
    }
}

// The policy's decision; digest is the payload's when the caller has it, else it is computed
// over the payload held after the header.
int verify(const unsigned char* image, uint32_t length, const unsigned char* given_digest) {
    const int low = lowsec_operational();
    SignedParts parts;
    RecordHeader header;
    switch (find_header_signature(image, length, &header, &parts)) {
        case Signature::absent:
            return imgsign_handleUnsigned();
        case Signature::malformed:
            // A malformed record is rejected outright, with no prompt even in low security mode.
            return closing(false);
        case Signature::present:
            break;
    }
    unsigned char digest[kDigestLength];
    int digestLength = kDigestLength;
    // A caller's digest means the payload is not held; signature_verifies reads only the signature
    // fields of parts, so the payload fields stay unset.
    if (given_digest) {
        std::memcpy(digest, given_digest, kDigestLength);
    } else {
        parts.payload = image + header.header_length;
        parts.payload_length = header.payload_length;
        // Hashing or key-loading failures return 0 without the closing message.
        if (!payload_digest(parts, digest, &digestLength)) return 0;
    }

    KeyBlob key;
    if (!imgsign_loadKey(&key, kProductionKeyPath)) return 0;
    // A production-key match accepts at once, without consulting developer images or low security
    // mode.
    if (signature_verifies(parts, digest, digestLength, key)) return closing(true);

    const int dev = imgsign_isDeveloperImages();
    // Outside both modes a production failure is final.
    if (!low && !dev) return closing(false);
    os::puts(dev ? "\nNOTE - developer images operational. Checking developer keys...."
                 : "\nNOTE - low security mode is operational. Checking developer keys....");
    if (!imgsign_loadKey(&key, kDevelopmentKeyPath)) return 0;
    bool accepted = signature_verifies(parts, digest, digestLength, key);
    // The prompt needs both modes; with only one of them, a development-key failure is a
    // rejection.
    if (!accepted && dev && low) {
        os::puts("\nWARNING: All checks failed but you are running developer images and are in low security mode");
        accepted = ask_yes_no_key("Install image anyway?") != 0;
    }
    return closing(accepted);
}

}  // namespace

// The payload fields are filled only when a signature is present; the caller's parts otherwise
// keeps its payload values.
Signature find_signed_parts(const uint8_t* image, uint32_t length, SignedParts* parts) {
    RecordHeader header;
    const Signature found = find_header_signature(image, length, &header, parts);
    if (found == Signature::present) {
        parts->payload = image + header.header_length;
        parts->payload_length = header.payload_length;
    }
    return found;
}

int imgsign_isDeveloperImages() {
    if (developer_images_known) return developer_images_value;
    const int judged = judge_root_file_system();
    // A -1 becomes 0 for this call only and is not cached.
    if (judged < 0) return 0;
    developer_images_value = judged;
    developer_images_known = 1;
    return developer_images_value;
}

void imgsign_forgetDeveloperImages() {
    developer_images_known = 0;
    developer_images_value = 0;
}

int imgsign_handleUnsigned() {
    const int dev = imgsign_isDeveloperImages();
    const int low = lowsec_operational();
    // Both modes are required; either one alone rejects the unsigned image, and the console answer
    // is returned as is.
    if (dev && low) {
        os::puts("\nWARNING: Image is unsigned but you are running developer images and are in low security mode");
        return ask_yes_no_key("Install image anyway?");
    }
    os::puts(" Image rejected as it has no signature");
    return 0;
}

// A null digest makes verify hash the payload held after the header.
int imgsign_verifyImage(const unsigned char* image, uint32_t length) { return verify(image, length, nullptr); }

int imgsign_verifyDigest(const unsigned char* header, uint32_t length, const unsigned char digest[32]) {
    return verify(header, length, digest);
}
