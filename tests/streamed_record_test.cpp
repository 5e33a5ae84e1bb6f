// Records streamed past rather than held: a survey reads the record once, a copy reads it again
// and gives up its last piece only when every byte is the survey's, whatever the file did since.
#include "install/streamed_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "crypto/sha256.h"
#include "image/crc32.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "support/board_fixture.h"
#include "support/images.h"

namespace {

using Bytes = std::vector<uint8_t>;

// survey_then_copy places the record behind ten 'x' bytes, so every offset the record reads from
// starts at 10.
class StreamedRecordTest : public BoardTest {
  protected:
    // Surveys the record at offset 10 of a file, lets change alter the file, then copies the
    // record from byte from on: the bytes handed out, and whether the copy ended in a refusal.
    struct Copied {
        Bytes bytes;
        bool refused;
    };
    Copied survey_then_copy(const Bytes& record, uint64_t from, const std::function<void(Bytes&)>& change) {
        Bytes file = record;
        file.insert(file.begin(), 10, 'x');
        put("/tmp/image", file);
        os::UniqueFd fd(os::open("/tmp/image", O_RDONLY));
        RecordHeader header;
        // The header is decoded from the record in memory, not from the file.
        EXPECT_EQ(decode_record_header(record.data(), &header), HeaderCheck::ok);
        StreamedRecord s(fd.get(), 10, header, header.total_length);
        EXPECT_TRUE(s.allocated());
        uint32_t crc;
        // The survey reports the CRC and keeps the header bytes and a SHA-256 digest of the
        // payload. All three must match values computed here directly.
        EXPECT_TRUE(s.survey(&crc));
        EXPECT_EQ(crc, header.crc);
        EXPECT_EQ(0, std::memcmp(s.header_bytes(), record.data(), header.header_length));
        uint8_t digest[SHA256_DIGEST_SIZE];
        SHA256_completeDigest(record.data() + header.header_length, static_cast<int>(header.payload_length), digest);
        EXPECT_EQ(0, std::memcmp(s.payload_digest(), digest, sizeof digest));

        // The file is altered and rewritten only after the survey, so any difference shows up in
        // the copy.
        change(file);
        put("/tmp/image", file);
        Copied copied{{}, false};
        const RecordPieces pieces = s.copy(from);
        // Requests consecutive pieces of at most kInstallPiece bytes. A null piece is a refusal
        // with errno EIO, and the loop stops there.
        for (uint64_t at = 0; at < header.total_length - from;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kInstallPiece, header.total_length - from - at));
            const uint8_t* piece = pieces(at, count);
            if (!piece) {
                EXPECT_EQ(errno, EIO);
                copied.refused = true;
                break;
            }
            copied.bytes.insert(copied.bytes.end(), piece, piece + count);
            at += count;
        }
        return copied;
    }
};

TEST_F(StreamedRecordTest, ACopyGivesOnlyTheSurveyedBytes) {
    const Bytes record = make_record(kTypeApplication, std::string(3 * kInstallPiece + 100, 'a'), 3);
    // The header length is the record size minus the payload size.
    const uint32_t header_length = static_cast<uint32_t>(record.size()) - (3 * kInstallPiece + 100);
    const Bytes payload(record.begin() + header_length, record.end());
    const struct {
        const char* description;
        uint64_t from;
        std::function<void(Bytes&)> change;
        bool refused;
        size_t handed_out;  // bytes given before the end or the refusal
    } cases[] = {
        {"the same file gives the whole record", 0, [](Bytes&) {}, false, record.size()},
        {"the same file gives the whole payload", header_length, [](Bytes&) {}, false, payload.size()},
        {"a payload byte changed early is found only by the digest, before the last piece", 0,
         [](Bytes& f) { f[10 + 5000] ^= 1; }, true, 3 * kInstallPiece},
        {"a payload byte changed in the last piece", header_length, [](Bytes& f) { f.back() ^= 1; }, true,
         3 * kInstallPiece},
        {"a header byte changed is refused at once", 0, [](Bytes& f) { f[10 + 12] ^= 1; }, true, 0},
        {"a header change is no matter to a copy of the payload", header_length, [](Bytes& f) { f[10 + 12] ^= 1; },
         false, payload.size()},
        {"a file cut short since", 0, [](Bytes& f) { f.resize(f.size() - 1); }, true, 3 * kInstallPiece},
        {"the file made longer is no matter", 0, [](Bytes& f) { f.push_back(0); }, false, record.size()},
    };
    for (const auto& c : cases) {
        const Copied copied = survey_then_copy(record, c.from, c.change);
        EXPECT_EQ(copied.refused, c.refused) << c.description;
        ASSERT_EQ(copied.bytes.size(), c.handed_out) << c.description;
        if (!c.refused) {
            // What was handed out must equal the record from byte c.from on.
            EXPECT_TRUE(std::equal(copied.bytes.begin(), copied.bytes.end(), record.begin() + c.from)) << c.description;
        }
    }
}

TEST_F(StreamedRecordTest, ASurveyOfARecordCutShortCoversWhatWasRead) {
    const Bytes record = make_record(kTypeApplication, std::string(2 * kInstallPiece, 'a'));
    // The file lacks the record's last 7 bytes, and the length passed to StreamedRecord says so.
    put("/tmp/image", Bytes(record.begin(), record.end() - 7));
    os::UniqueFd fd(os::open("/tmp/image", O_RDONLY));
    RecordHeader header;
    ASSERT_EQ(decode_record_header(record.data(), &header), HeaderCheck::ok);
    StreamedRecord s(fd.get(), 0, header, record.size() - 7);
    uint32_t crc;
    EXPECT_FALSE(s.survey(&crc));
    // The CRC covers what was read from byte 4 on: size - 7 - 4 = size - 11 bytes, seeded with
    // kCrcStart.
    EXPECT_EQ(crc, image_crc32(record.data() + 4, record.size() - 11, kCrcStart));
}

}  // namespace
