// A read-only stream over a caller's buffer, behind the library's stream
// operations table, so that parsers read memory and files alike.
#pragma once

#include <cstdint>

struct MemStream {
    const unsigned char* data;
    int32_t size;
    int32_t position;
};

constexpr int STREAM_SEEK_SET = 1;  // from the start
constexpr int STREAM_SEEK_CUR = 2;  // from the position
constexpr int STREAM_SEEK_END = 3;  // back from the end

struct StreamOps {
    int (*getByte)(void* stream);  // the byte, or -6012 at the end
    int (*ungetByte)(void* stream, int byte);
    int (*tell)(void* stream);
    int (*seek)(void* stream, int32_t offset, int whence);
    int (*atEnd)(void* stream);
    int (*read)(void* stream, void* buffer, int elementSize, int count);           // whole elements copied
    const unsigned char* (*access)(void* stream, int32_t offset, int32_t length);  // none when outside
    void (*endAccess)(void* stream, const unsigned char* pointer);
};

// A stream handle is passed by value.
struct StreamHandle {
    void* stream;
    const StreamOps* ops;
};

// -6001 for an absent stream, or absent data with a nonzero size.
int MEMSTREAM_init(MemStream* stream, const unsigned char* data, int32_t size, StreamHandle* handle);
