/*
 * Implements the library's stream operations over a read-only byte buffer that the caller owns.
 * MEMSTREAM_init fills a MemStream with the data, the size and a zero position, and returns a
 * handle that pairs it with MEMSTREAM_OPS. Each operation gets the MemStream back from the
 * handle's void pointer and works on the one shared position, which the shown operations keep
 * within 0..size. Reads advance the position. access hands out pointers into the buffer itself
 * without moving the position, so endAccess has nothing to release.
 */
#include "crypto/memstream.h"

#include <cstring>

#include "crypto/status.h"

using namespace crypto;

namespace {

MemStream* ms(void* stream) { return static_cast<MemStream*>(stream); }

int getByte(void* stream) {
    MemStream* s = ms(stream);
    if (s->position >= s->size) return ERR_STREAM_OUT_OF_RANGE;
    // The byte comes from an unsigned char, so it is always 0..255 and never looks like the
    // negative error returned at the end.
    return s->data[s->position++];
}

// The buffer is the caller's and read-only: stepping back must find the same byte.
int ungetByte(void* stream, int byte) {
    MemStream* s = ms(stream);
    if (s->position <= 0 || s->data[s->position - 1] != static_cast<unsigned char>(byte)) {
        return ERR_STREAM_OUT_OF_RANGE;
    }
    --s->position;
    return OK;
}

int tell(void* stream) { return ms(stream)->position; }

int seek(void* stream, int32_t offset, int whence) {
    MemStream* s = ms(stream);
    int64_t target;
    switch (whence) {
        case STREAM_SEEK_SET:
            target = offset;
            break;
        case STREAM_SEEK_CUR:
            target = int64_t{s->position} + offset;
            break;
        case STREAM_SEEK_END:
            // The offset counts back from the end: size 10 and offset 3 give 7. A negative offset
            // lands past the end and is refused below.
            target = int64_t{s->size} - offset;
            break;
        default:
            return ERR_STREAM_OUT_OF_RANGE;
    }
    // The position may equal size, which means at end, but never pass it. The 64-bit target keeps
    // the int32 sums from overflowing before this check.
    if (target < 0 || target > s->size) return ERR_STREAM_OUT_OF_RANGE;
    s->position = static_cast<int32_t>(target);
    return OK;
}

int atEnd(void* stream) { return ms(stream)->position >= ms(stream)->size ? 1 : 0; }

int read(void* stream, void* buffer, int elementSize, int count) {
    MemStream* s = ms(stream);
    if (elementSize <= 0 || count <= 0 || s->position >= s->size) return 0;
    // Only whole elements are copied: 10 bytes left with elementSize 4 gives fit 2, so 8 bytes are
    // copied and 2 are left unread.
    int fit = (s->size - s->position) / elementSize;
    int n = count < fit ? count : fit;
    memcpy(buffer, s->data + s->position, static_cast<size_t>(n) * static_cast<size_t>(elementSize));
    s->position += n * elementSize;
    return n;
}

const unsigned char* access(void* stream, int32_t offset, int32_t length) {
    MemStream* s = ms(stream);
    if (offset < 0 || length < 0 || int64_t{offset} + length > s->size) return nullptr;
    return s->data + offset;
}

void endAccess(void*, const unsigned char*) {}

constexpr StreamOps MEMSTREAM_OPS = {getByte, ungetByte, tell, seek, atEnd, read, access, endAccess};

}  // namespace

int MEMSTREAM_init(MemStream* stream, const unsigned char* data, int32_t size, StreamHandle* handle) {
    if (!stream || !handle || (!data && size != 0) || size < 0) return ERR_NULL_POINTER;
    stream->data = data;
    stream->size = size;
    stream->position = 0;
    *handle = StreamHandle{stream, &MEMSTREAM_OPS};
    return OK;
}
