// Whether an image may be installed: the RSA signature in a version 3 header,
// checked against the production key, then against the development key when
// developer images run or low security mode is on; when both hold, the person
// at the console may accept what failed every check or carries no signature.
// The signed bytes are the payload (after the header), so the header and its
// signature entry are outside the signature.
#pragma once

#include <cstdint>

enum class Signature { absent, present, malformed };

// The signature entry and the signed bytes of a record held whole in memory.
struct SignedParts {
    const uint8_t* signature;
    uint16_t signature_length;
    const uint8_t* payload;
    uint32_t payload_length;
};

// Finds them in a record of length bytes: present, absent (no version 3 marker, no tag-3
// entry), or malformed (an entry, the signature, the header or the payload does not fit).
// Release tools use it too, so that they judge records as the switch does.
Signature find_signed_parts(const uint8_t* image, uint32_t length, SignedParts* parts);

// One whole sub-image record of length bytes, starting with its header: 1 accept, 0 reject.
// A header or signature that does not fit the record is rejected without reading past it.
int imgsign_verifyImage(const unsigned char* image, uint32_t length);

// The same decision for a record that was streamed past rather than held: header holds the
// record's whole header, length is the whole record's, digest the SHA-256 of its payload.
int imgsign_verifyDigest(const unsigned char* header, uint32_t length, const unsigned char digest[32]);

// 1 when the root file system partition holds a developer image: a header without the
// version 3 marker, or one signed with the development key. A definite answer is kept for
// the life of the process; a failure to find one gives 0 and is asked again next time.
int imgsign_isDeveloperImages();
// Forgets the kept answer, as a power-on does (the simulated board's power-ons).
void imgsign_forgetDeveloperImages();

// The decision for an image without a signature: 1 accept, 0 reject.
int imgsign_handleUnsigned();
