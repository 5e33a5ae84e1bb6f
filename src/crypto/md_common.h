// The buffering and padding that MD5 and the SHA family share (Merkle-Damgard).
// A context type provides lengthHigh/lengthLow (message length in bytes),
// buffered and block[BlockLength]; the algorithm provides a function that
// compresses whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/bytes.h"
#include "crypto/status.h"

namespace crypto {

template <class Context>
using CompressFn = void (*)(Context* context, const unsigned char* blocks, size_t count);

template <size_t BlockLength, class Context>
int mdUpdate(Context* context, const unsigned char* data, int length, CompressFn<Context> compress) {
    if (!context || (!data && length != 0)) return ERR_NULL_POINTER;
    if (length < 0) return ERR_BAD_LENGTH;
    if (length == 0) return OK;
    size_t n = static_cast<size_t>(length);
    uint32_t low = context->lengthLow + static_cast<uint32_t>(n);
    if (low < context->lengthLow) ++context->lengthHigh;
    context->lengthLow = low;

    if (context->buffered > 0) {
        size_t take = BlockLength - static_cast<size_t>(context->buffered);
        if (take > n) take = n;
        memcpy(context->block + context->buffered, data, take);
        context->buffered += static_cast<int32_t>(take);
        data += take;
        n -= take;
        if (context->buffered < static_cast<int32_t>(BlockLength)) return OK;
        compress(context, context->block, 1);
        context->buffered = 0;
    }
    // Whole blocks straight from the caller's buffer: no copy of large images.
    if (n >= BlockLength) {
        compress(context, data, n / BlockLength);
        data += n - n % BlockLength;
        n %= BlockLength;
    }
    memcpy(context->block, data, n);
    context->buffered = static_cast<int32_t>(n);
    return OK;
}

// Appends 0x80, zeros and the message length in bits; the length field takes
// the last BlockLength/8 bytes of the final block (big-endian, or
// little-endian for MD5).
template <size_t BlockLength, class Context>
void mdPad(Context* context, bool littleEndianLength, CompressFn<Context> compress) {
    constexpr size_t lengthField = BlockLength / 8;
    size_t used = static_cast<size_t>(context->buffered);
    context->block[used++] = 0x80;
    if (used > BlockLength - lengthField) {
        memset(context->block + used, 0, BlockLength - used);
        compress(context, context->block, 1);
        used = 0;
    }
    memset(context->block + used, 0, BlockLength - used);
    uint32_t bitsHigh = (context->lengthHigh << 3) | (context->lengthLow >> 29);
    uint32_t bitsLow = context->lengthLow << 3;
    unsigned char* field = context->block + BlockLength - 8;
    if (littleEndianLength) {
        store32le(field, bitsLow);
        store32le(field + 4, bitsHigh);
    } else {
        store32be(field, bitsHigh);
        store32be(field + 4, bitsLow);
    }
    compress(context, context->block, 1);
    context->buffered = 0;
}

}  // namespace crypto
