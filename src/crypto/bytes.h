// Byte order and memory hygiene helpers of the cryptographic library, and the byte
// order of the whole program: records on flash and on the wire are read and written
// through them too.
//
// Every multi-byte field is read and written through these helpers, byte by byte,
// so that the code is the same on the big-endian switch and on a little-endian PC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace crypto {

inline uint16_t load16be(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void store16be(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline uint32_t load32be(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store32be(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint64_t load64be(const unsigned char* p) { return (uint64_t{load32be(p)} << 32) | load32be(p + 4); }

inline void store64be(unsigned char* p, uint64_t v) {
    store32be(p, static_cast<uint32_t>(v >> 32));
    store32be(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t load32le(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void store32le(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Overwrites memory in a way the compiler may not drop as a dead store, so that
// key material and digests do not outlive their use.
inline void wipe(void* p, size_t n) {
    volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
    while (n--) *q++ = 0;
}

// Releases a malloc'd buffer of `length` bytes after overwriting it, and
// clears the caller's pointer.
inline void releaseBytes(unsigned char** p, int length) {
    if (!p || !*p) return;
    wipe(*p, length > 0 ? static_cast<size_t>(length) : 0);
    free(*p);
    *p = nullptr;
}

// Owns a malloc'd byte buffer that a library call hands out.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ~ByteBuffer() { releaseBytes(&data_, length_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    unsigned char* get() const { return data_; }
    int length() const { return length_; }
    unsigned char** out() { return &data_; }
    int* lengthOut() { return &length_; }
    void reset() {
        releaseBytes(&data_, length_);
        length_ = 0;
    }

  private:
    unsigned char* data_ = nullptr;
    int length_ = 0;
};

}  // namespace crypto
