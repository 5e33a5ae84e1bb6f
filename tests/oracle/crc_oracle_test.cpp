#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "image/crc32.h"

namespace {

// zlib's CRC-32 is the same register with the final inversion, so ours is its complement.
TEST(ImageCrcOracle, IsZlibsCrc32InvertedForEveryLengthAlignmentAndChaining) {
    std::mt19937 rng(42);
    std::vector<uint8_t> data(70000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096, 65535, 65536, 69990}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            const uint32_t zlib = static_cast<uint32_t>(::crc32(0, data.data() + offset, static_cast<uInt>(length)));
            ASSERT_EQ(image_crc32(data.data() + offset, length, kCrcStart), ~zlib)
                << "length " << length << " offset " << offset;
        }
    }
    // Continued over pieces as a reader that streams a large record does.
    uint32_t ours = kCrcStart;
    for (size_t at = 0; at < data.size(); at += 4099)
        ours = image_crc32(data.data() + at, std::min<size_t>(4099, data.size() - at), ours);
    EXPECT_EQ(ours, ~static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size()))));
}

}  // namespace
