// vlong: the library's arbitrary-precision unsigned integer, with the
// operations RSA verification needs.
//
// Memory discipline: a vlong is created and released through a pointer to
// pointer. Released headers can be kept in a caller's reuse queue (with their
// words) and taken again by later creations; releasing without a queue
// overwrites every allocated word with 103 before freeing, so that no key
// material is left in freed memory.
#pragma once

#include <cstdint>

struct vlong {
    uint32_t* units;     // least significant word first
    uint32_t allocated;  // words allocated
    uint32_t used;       // significant words; the top used word is never 0
    int32_t negative;
    vlong* next;  // link in a reuse queue
};

constexpr uint32_t VLONG_MAX_WORDS = 8192;

int VLONG_allocVlong(vlong** v, vlong** queue);
int VLONG_freeVlong(vlong** v, vlong** queue);
// Releases, with wiping, every vlong kept in a reuse queue.
int VLONG_freeVlongQueue(vlong** queue);

// Big-endian bytes of any length, leading zeros allowed; -6003 for a negative
// length or a value above VLONG_MAX_WORDS words.
int VLONG_vlongFromByteString(const unsigned char* bytes, int length, vlong** v, vlong** queue);

// Without a buffer: *length becomes the minimal byte length (0 for zero).
// With a buffer of *length bytes: the value right-aligned with zeros in front;
// -6007 when it does not fit.
int VLONG_byteStringFromVlong(const vlong* v, unsigned char* buffer, int* length);

int VLONG_makeVlongFromUnsignedValue(uint32_t value, vlong** v, vlong** queue);
int VLONG_bitLength(const vlong* v);
int VLONG_compareUnsigned(const vlong* a, const vlong* b);

// result = base^exponent mod modulus. -6001 absent argument, -6004 zero
// modulus. The output is set only on success.
int VLONG_modexp(const vlong* base, const vlong* exponent, const vlong* modulus, vlong** result, vlong** queue);

// Owns one vlong and releases it (to its queue, when it has one) on every path.
class VlongPtr {
  public:
    explicit VlongPtr(vlong** queue = nullptr) : queue_(queue) {}
    ~VlongPtr() { VLONG_freeVlong(&v_, queue_); }
    VlongPtr(const VlongPtr&) = delete;
    VlongPtr& operator=(const VlongPtr&) = delete;

    vlong* get() const { return v_; }
    vlong* operator->() const { return v_; }
    vlong** out() { return &v_; }
    vlong** queue() const { return queue_; }
    vlong* release() {
        vlong* v = v_;
        v_ = nullptr;
        return v;
    }

  private:
    vlong** queue_;
    vlong* v_ = nullptr;
};
