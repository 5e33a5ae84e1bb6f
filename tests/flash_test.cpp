/*
 * These tests drive flash_write and flash_read on a simulated kernel partition and check the bytes
 * left behind, the order of erase and write steps, and the console output. The fixture writes a
 * known pattern over four erase blocks and then clears observations. kernel_steps condenses the
 * event log into erases and runs of piece writes, which each case compares with an expected list.
 * Separate fixtures cover progress output, a failure at each stage, power cuts before each step of
 * a write made in a child, and partitions whose erase sizes differ from the default.
 */
#include "hw/flash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "image/container.h"
#include "sim/flash_model.h"
#include "support/board_fixture.h"
#include "support/images.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// E is the erase block size that every FlashTest offset and every expected step list assumes.
constexpr uint32_t E = 64 * 1024;

// The flash steps of the kernel partition since the last clear_observations: "erase B", and
// "write B xN" for N piece writes in a row into block B.
Strings kernel_steps(const Strings& flash_events, uint32_t erase_size) {
    Strings steps;
    uint32_t run_block = 0, run = 0;
    auto end_run = [&] {
        if (run) steps.push_back("write " + std::to_string(run_block) + " x" + std::to_string(run));
        run = 0;
    };
    // Events marked as failed are skipped. A write event picks its block from its offset, and
    // consecutive writes into the same block extend one run. A write into another block, or any
    // erase, closes the run. For example, three writes at 0x10000, 0x10400 and 0x10800 with erase
    // size 0x10000 give "write 1 x3".
    for (const std::string& e : flash_events) {
        unsigned block;
        unsigned long long at;
        if (e.find("failed") != std::string::npos) continue;
        // sscanf returns 1 only when the text matches up to the number, so events from other
        // partitions fall through both branches.
        if (std::sscanf(e.c_str(), "flash erase kernel block %u", &block) == 1) {
            end_run();
            steps.push_back("erase " + std::to_string(block));
        } else if (std::sscanf(e.c_str(), "flash write kernel 0x%llx+", &at) == 1) {
            if (run && at / erase_size != run_block) end_run();
            run_block = static_cast<uint32_t>(at / erase_size);
            ++run;
        }
    }
    end_run();
    return steps;
}

class FlashTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        // Old contents: a recognisable pattern over the first four blocks.
        old_.resize(4 * E);
        for (uint32_t i = 0; i < old_.size(); ++i) old_[i] = static_cast<uint8_t>(i * 7 + 3);
        // The last argument 0 writes without progress output. Observations are cleared afterwards,
        // so each test sees only its own flash events and console text.
        ASSERT_EQ(flash_write(old_.data(), fd_, 0, old_.size(), 0), 0);
        clear_observations();
    }
    std::vector<uint8_t> contents(uint32_t length) {
        std::vector<uint8_t> data(length);
        EXPECT_EQ(flash_read(data.data(), fd_, 0, length), 0);
        return data;
    }
    // Blocks erased since SetUp, in order.
    std::vector<std::string> erases() {
        std::vector<std::string> result;
        for (const std::string& e : events_starting("flash erase"))
            if (e.find("failed") == std::string::npos) result.push_back(e.substr(12));
        return result;
    }
    Strings steps() { return kernel_steps(events_starting("flash "), E); }
    int fd_ = -1;
    std::vector<uint8_t> old_;
};

struct WriteCase {
    const char* description;
    uint32_t offset;
    uint32_t length;
    std::function<uint8_t(uint32_t at, uint8_t old)> byte;  // the new byte at flash offset `at`
    Strings steps;
    bool blank_before = false;  // into an erased partition instead of the old pattern
};

// The result is truncated to uint8_t. Offsets here stay within the four blocks.
uint8_t block_of(uint32_t at) { return static_cast<uint8_t>(at / E); }

TEST_F(FlashTest, WritesChangeOnlyWhatMustChangeAndTheFirstBlockLast) {
    const auto other = [](uint32_t at, uint8_t) { return static_cast<uint8_t>(0xA5 ^ at); };
    // The expected steps show the order the write keeps. If any block must change, the block
    // holding the write's start is erased first and written last. An unchanged block is never
    // touched, and a block whose new bytes only clear bits is written without an erase. Every
    // changed block is rewritten whole in 64 pieces, so even 16 bytes at 240 give "write 0 x64".
    // The unaligned case covers offsets 5 to 2E + 11, which are blocks 0 to 2.
    const WriteCase cases[] = {
        {"the bytes it holds already", 0, 4 * E, [](uint32_t, uint8_t old) { return old; }, {}},
        {"a new header in the first block",
         0,
         4 * E,
         [](uint32_t at, uint8_t old) { return static_cast<uint8_t>(at < 16 ? old ^ 0x5A : old); },
         {"erase 0", "write 0 x64"}},
        {"a later block that needs an erase: the unchanged first block goes blank first",
         0,
         4 * E,
         [](uint32_t at, uint8_t old) { return static_cast<uint8_t>(block_of(at) == 2 ? ~old : old); },
         {"erase 0", "erase 2", "write 2 x64", "write 0 x64"}},
        {"a later block whose new bytes only clear bits: programmed without an erase",
         0,
         4 * E,
         [](uint32_t at, uint8_t old) {
             return static_cast<uint8_t>(at >= 2 * E + 1024 && at < 2 * E + 2048 ? old & 0x0F : old);
         },
         {"erase 0", "write 2 x64", "write 0 x64"}},
        {"into an erased partition: no erase at all",
         0,
         4 * E,
         other,
         {"write 1 x64", "write 2 x64", "write 3 x64", "write 0 x64"},
         true},
        {"16 bytes at 240 (the version block)", 240, 16, other, {"erase 0", "write 0 x64"}},
        {"across a boundary", E - 100, 300, other, {"erase 0", "erase 1", "write 1 x64", "write 0 x64"}},
        {"one byte that sets a bit: its block is the first",
         E + 5,
         1,
         [](uint32_t, uint8_t old) { return static_cast<uint8_t>(old | 0x80); },
         {"erase 1", "write 1 x64"}},
        {"unaligned start and end over three blocks, all different",
         5,
         2 * E + 7,
         [](uint32_t, uint8_t old) { return static_cast<uint8_t>(~old); },
         {"erase 0", "erase 1", "write 1 x64", "erase 2", "write 2 x64", "write 0 x64"}},
        {"empty at a boundary", E, 0, other, {}},
        {"empty inside a block", E + 10, 0, other, {}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.description);
        const std::vector<uint8_t> before = c.blank_before ? std::vector<uint8_t>(old_.size(), 0xFF) : old_;
        // In the blank case the file is emptied and `before` is taken as all 0xFF. The byte
        // function then sees 0xFF as each old byte.
        put("/dev/mtd-kernel", c.blank_before ? std::vector<uint8_t>() : old_);
        clear_observations();
        std::vector<uint8_t> data(c.length);
        // Each new byte is derived from the old byte at the same offset, so "the bytes it holds
        // already" writes back exactly `before`.
        for (uint32_t i = 0; i < c.length; ++i) data[i] = c.byte(c.offset + i, before[c.offset + i]);
        ASSERT_EQ(flash_write(data.data(), fd_, c.offset, c.length, 0), 0);
        std::vector<uint8_t> expected = before;
        std::copy(data.begin(), data.end(), expected.begin() + c.offset);
        EXPECT_EQ(contents(old_.size()), expected);
        EXPECT_EQ(steps(), c.steps);
        // The piece at the start of the first block is the very last write.
        const Strings writes = events_starting("flash write kernel");
        if (!writes.empty()) {
            char first_piece[64];
            // Masking rounds the offset down to its block start. For example, E + 5 gives 0x10000,
            // so the last event must be "flash write kernel 0x10000+1024".
            std::snprintf(first_piece, sizeof first_piece, "flash write kernel 0x%x+1024", c.offset & ~(E - 1));
            EXPECT_EQ(writes.back(), first_piece);
        }
    }
}

struct ProgressCase {
    const char* description;
    std::vector<uint8_t> data;
    const char* shown;
    const char* write_fault = "";  // the block whose writes fail
};

// With progress on, the console shows five spaces. Then, for each block, it shows four backspaces
// and a three-digit percentage, and it ends at 100% and a newline. Three blocks show 000, 033, 066
// and 100 whatever is rewritten. A write fault in block 2 stops after 033% and prints the failure
// message instead.
TEST_F(FlashTest, ProgressCountsBlocksAndEndsAtHundredWhateverIsRewritten) {
    std::vector<uint8_t> header_only(old_.begin(), old_.begin() + 3 * E);
    header_only[0] ^= 1;
    std::vector<uint8_t> complement(3 * E);
    for (uint32_t i = 0; i < complement.size(); ++i) complement[i] = static_cast<uint8_t>(~old_[i]);
    const ProgressCase cases[] = {
        {"every block rewritten", std::vector<uint8_t>(3 * E, 0x11),
         "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n"},
        {"nothing to change", std::vector<uint8_t>(old_.begin(), old_.begin() + 3 * E),
         "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n"},
        {"only the first block changes", header_only, "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n"},
        {"one block", std::vector<uint8_t>(E, 0x11), "     \b\b\b\b000%\b\b\b\b100%\n"},
        {"a failure in the third block shows the two before it", complement,
         "     \b\b\b\b000%\b\b\b\b033%Flash Write mtd write failed.\n\n", "2"},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.description);
        put("/dev/mtd-kernel", old_);
        // The fault value names a block, and an empty value sets none. The partition is reopened
        // after each put and configure.
        configure("fault.mtd-kernel.write", c.write_fault);
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        sim::clear_console_output();
        EXPECT_EQ(flash_write(c.data.data(), fd_, 0, c.data.size(), 1), *c.write_fault ? -1 : 0);
        EXPECT_EQ(console(), c.shown);
    }
    sim::clear_console_output();
    // A zero-length write still prints the field and 100%.
    ASSERT_EQ(flash_write(old_.data(), fd_, E, 0, 1), 0);
    EXPECT_EQ(console(), "     \b\b\b\b100%\n");
}

struct FaultCase {
    const char* fault;
    const char* message;
    std::vector<std::string> erased;
    bool first_blank;  // the first block afterwards: erased (no header), or still the old bytes
};

TEST_F(FlashTest, AFailedStepStopsTheWriteWithItsMessageAndNoHeaderLeft) {
    // A three-block write from block 0 that needs every block erased; its second block fails at one step.
    const FaultCase cases[] = {
        {"fault.mtd-kernel.read", "Flash Write mtd read failed.\n\n", {}, false},
        {"fault.mtd-kernel.erase", "Flash Write mtd erase failed.\n\n", {"kernel block 0"}, true},
        {"fault.mtd-kernel.write", "Flash Write mtd write failed.\n\n", {"kernel block 0", "kernel block 1"}, true},
    };
    std::vector<uint8_t> data(3 * E);
    // Complementing every old byte turns some 0 bits into 1 in each block, so every block needs an
    // erase.
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(~old_[i]);
    // The faults hit block 1. A read fault stops before any erase, so block 0 keeps its old bytes.
    // An erase fault stops after block 0's erase, and a write fault stops after block 1's erase.
    // In both of those cases block 0 is left blank.
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        put("/dev/mtd-kernel", old_);
        configure(c.fault, "1");
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        clear_observations();

        EXPECT_EQ(flash_write(data.data(), fd_, 0, data.size(), 0), -1);
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(erases(), c.erased);
        board().erase(c.fault);
        // The fault is cleared and the partition reopened before the readback.
        configure("fault.none", "");
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        // Block 2 was never touched.
        std::vector<uint8_t> now = contents(3 * E);
        const std::vector<uint8_t> first(now.begin(), now.begin() + E);
        if (c.first_blank) {
            EXPECT_THAT(first, Each(0xFF));
        } else {
            EXPECT_EQ(first, std::vector<uint8_t>(old_.begin(), old_.begin() + E));
        }
        EXPECT_EQ(std::vector<uint8_t>(now.begin() + 2 * E, now.end()),
                  std::vector<uint8_t>(old_.begin() + 2 * E, old_.begin() + 3 * E));
    }
}

// An open fault on rfs leaves its descriptor at -1. Both read and write on -1 fail, and each call
// prints the MTD message once.
TEST_F(FlashTest, AnUnopenedPartitionReportsOnEveryCall) {
    configure("fault.mtd-rfs.open", "1");
    flash_open_partitions();
    EXPECT_EQ(flash_fd(FlashPartition::rfs), -1);
    uint8_t byte = 0;
    EXPECT_EQ(flash_read(&byte, -1, 0, 1), -1);
    EXPECT_EQ(flash_write(&byte, -1, 0, 1, 1), -1);
    EXPECT_EQ(console(), "Could not get MTD device info Could not get MTD device info ");
}

TEST_F(FlashTest, WritesSetBitsOnlyAfterAnErase) {
    // The model is NOR flash: bits that must go from 0 to 1 take an erase.
    std::vector<uint8_t> ones(E, 0xFF);
    ASSERT_EQ(flash_write(ones.data(), fd_, 0, E, 0), 0);
    EXPECT_EQ(contents(E), ones);
    // SetUp's pattern went into erased flash without an erase. Writing all 0xFF over it must set
    // bits from 0 to 1, which takes exactly one erase.
    EXPECT_EQ(sim::flash::erase_count(board(), "kernel", 0), 1u);  // SetUp wrote into erased flash: no erase
}

// Records over three 4 KiB blocks, so that a power cut can fall before each step of a write.
class FlashCutTest : public BoardTest {
  protected:
    // This gives a 16 KiB kernel partition with 4 KiB erase blocks. The record reaches block 2,
    // and each block takes four 1024-byte pieces.
    std::map<std::string, std::string> board_settings() const override {
        auto s = BoardTest::board_settings();
        s["partition.kernel.size"] = "16384";
        s["partition.kernel.erase"] = "4096";
        return s;
    }
    // The kernel partition as the flash shows it.
    std::string kernel() {
        std::string bytes = file_contents(path("/dev/mtd-kernel"));
        // A short file is padded to 16384 bytes with 0xFF, so the bytes past its end read as
        // erased.
        bytes.resize(16384, '\xFF');
        return bytes;
    }
    // Writes the record at offset 0 in a child, as an install does; its exit status.
    int write_in_child(const std::vector<uint8_t>& record) {
        // The result is the child's exit status. This test expects 254 for a run that is not cut
        // and -1 when power is cut.
        return run_to_end([&] {
                   flash_open_partitions();
                   flash_write(record.data(), flash_fd(FlashPartition::kernel), 0, record.size(), 1);
               })
            .exit_status;
    }
};

TEST_F(FlashCutTest, ACutAnywhereInTheWriteLeavesNoHeaderOverAMix) {
    const std::vector<uint8_t> old_record = make_record(kTypeKernel, std::string(10000, 'a'), 1, 0x01000000);
    const std::vector<uint8_t> new_record = make_record(kTypeKernel, std::string(10000, 'b'), 1, 0x02000000);
    const std::string old_bytes(old_record.begin(), old_record.end());
    const std::string new_bytes(new_record.begin(), new_record.end());

    // Every step of the write is a power point: the first erases the header's block, the last
    // writes the header's piece.
    put("/dev/mtd-kernel", old_record);
    configure("power.log", "1");
    // With power.log set, every erase and piece write is logged as a numbered power point, in
    // order.
    ASSERT_EQ(write_in_child(new_record), 254);
    const Strings points = events_starting("power point");
    ASSERT_GE(points.size(), 3u);
    EXPECT_THAT(points.front(), HasSubstr(": erase kernel block 0"));
    EXPECT_THAT(points.back(), HasSubstr(": write kernel 0x0+1024"));
    EXPECT_EQ(kernel().substr(0, new_bytes.size()), new_bytes);
    EXPECT_EQ(kernel_steps(events_starting("flash "), 4096),
              (Strings{"erase 0", "erase 1", "write 1 x4", "erase 2", "write 2 x4", "write 0 x4"}));

    configure("power.log", "");
    // Point 1 is block 0's erase, so a cut there leaves the old record whole. Every later cut
    // falls after that erase and before the final header write, so the first 16 bytes stay erased
    // and no header decodes.
    for (size_t n = 1; n <= points.size(); ++n) {
        SCOPED_TRACE("cut before point " + std::to_string(n) + ": " + points[n - 1]);
        put("/dev/mtd-kernel", old_record);
        configure("power.cut-at", std::to_string(n));
        EXPECT_EQ(write_in_child(new_record), -1);
        const std::string now = kernel();
        RecordHeader header;
        const bool has_header =
            decode_record_header(reinterpret_cast<const uint8_t*>(now.data()), &header) == HeaderCheck::ok;
        if (n == 1) {
            EXPECT_EQ(now.substr(0, old_bytes.size()), old_bytes);  // nothing changed yet
        } else {
            EXPECT_FALSE(has_header);
            EXPECT_EQ(now.substr(0, 16), std::string(16, '\xFF'));
        }
    }
}

class OddFlashTest : public BoardTest {
  protected:
    // The kernel partition gets 128 KiB blocks. The rfs partition is 3072 bytes with 1536-byte
    // blocks, which is not a whole number of KiB.
    std::map<std::string, std::string> board_settings() const override {
        auto s = BoardTest::board_settings();
        s["partition.kernel.erase"] = "131072";
        s["partition.rfs.size"] = "3072";
        s["partition.rfs.erase"] = "1536";
        return s;
    }
};

// erase_shift is log2 of 0x20000, which is 17. Two blocks of 128 KiB make 262144 bytes.
// flash_get_geometry returns 1 on success.
TEST_F(OddFlashTest, GeometryFollowsTheEraseSize) {
    flash_open_partitions();
    FlashGeometry g{};
    ASSERT_EQ(flash_get_geometry(flash_fd(FlashPartition::kernel), &g), 1);
    EXPECT_EQ(g.erase_size, 0x20000u);
    EXPECT_EQ(g.erase_shift, 17u);
    EXPECT_EQ(g.block_count, 2u);
    EXPECT_EQ(g.size, 262144u);
}

TEST_F(OddFlashTest, AnEraseSizeThatIsNotWholeKibibytesIsRefused) {
    flash_open_partitions();
    uint8_t data[8] = {};
    EXPECT_EQ(flash_write(data, flash_fd(FlashPartition::rfs), 0, sizeof data, 1), -1);
    EXPECT_EQ(console(), "Flash Write unsupported erase size 1536.\n\n");
    // The refusal comes before any flash step, so no event mentions flash at all.
    EXPECT_THAT(events(), Each(Not(HasSubstr("flash"))));
}

}  // namespace
