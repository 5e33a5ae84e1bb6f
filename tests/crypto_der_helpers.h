// Small DER writer for building test inputs that no tool would emit.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace der {

using Bytes = std::vector<unsigned char>;

// Writes identifier, length, content. Lengths below 0x80 use one octet. Longer ones write 0x80
// ORed with the count of length octets, followed by the length big-endian; for example, 300
// content bytes give 0x82 0x01 0x2C.
inline Bytes item(unsigned char identifier, const Bytes& content) {
    Bytes out = {identifier};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        // Each pass puts the low byte at the front, so the most significant byte ends up first.
        // The loop stops at zero, so no leading zero octets are written.
        for (; n; n >>= 8) length.insert(length.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes sequence(std::initializer_list<Bytes> parts) { return item(0x30, concat(parts)); }
// The value bytes are written exactly as given, with no sign octet added; callers put a leading
// 0x00 in front themselves when it is needed, as withZero does in the key tests.
inline Bytes integer(const Bytes& value) { return item(0x02, value); }

// SubjectPublicKeyInfo { { rsaEncryption, NULL }, BIT STRING { RSAPublicKey { n, e } } }.
inline Bytes rsaSpki(const Bytes& n, const Bytes& e) {
    const Bytes rsaEncryption = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    // The BIT STRING content starts with a zero octet, which counts the unused bits, and then
    // holds the RSAPublicKey SEQUENCE.
    const Bytes bits = concat({Bytes{0x00}, sequence({integer(n), integer(e)})});
    // {0x05, 0x00} is the DER NULL used as the algorithm parameters.
    return sequence({sequence({rsaEncryption, {0x05, 0x00}}), item(0x03, bits)});
}

// Standard Base64 with '=' padding: each group of up to three bytes becomes four characters. For
// example, the single byte 0x4D gives v = 0x4D0000, which encodes as "TQ==".
inline std::string base64(const Bytes& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Bytes past the end of the input count as zero inside the 24-bit group.
        unsigned v = in[i] << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        // The third character is written only when a second input byte exists, and the fourth only
        // when a third one does; otherwise '=' is written.
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

inline std::string pem(const Bytes& derBytes, const std::string& label, const std::string& lineEnd) {
    std::string b = base64(derBytes), out = "-----BEGIN " + label + "-----" + lineEnd;
    // The Base64 text is cut into lines of 64 characters, each ending with lineEnd. The END line
    // also gets lineEnd, and empty input gives only the two armour lines.
    for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + lineEnd;
    return out + "-----END " + label + "-----" + lineEnd;
}

}  // namespace der
