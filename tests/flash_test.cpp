#include "hw/flash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "sim/flash_model.h"
#include "support/board_fixture.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t E = 64 * 1024;

class FlashTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        // Old contents: a recognisable pattern over the first four blocks.
        old_.resize(4 * E);
        for (uint32_t i = 0; i < old_.size(); ++i) old_[i] = static_cast<uint8_t>(i * 7 + 3);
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
    int fd_ = -1;
    std::vector<uint8_t> old_;
};

struct WriteCase {
    const char* description;
    uint32_t offset;
    uint32_t length;
    std::vector<std::string> erased;
};

TEST_F(FlashTest, WritesPatchOnlyTheirBytesAndRewriteTheBlocksTheyTouch) {
    const WriteCase cases[] = {
        {"16 bytes at 240 (the version block)", 240, 16, {"kernel block 0"}},
        {"one aligned block", E, E, {"kernel block 1"}},
        {"one block and a byte", 0, E + 1, {"kernel block 0", "kernel block 1"}},
        {"across a boundary", E - 100, 300, {"kernel block 0", "kernel block 1"}},
        {"unaligned start and end over three blocks",
         5,
         2 * E + 7,
         {"kernel block 0", "kernel block 1", "kernel block 2"}},
        {"empty at a boundary", E, 0, {}},
        {"empty inside a block", E + 10, 0, {"kernel block 1"}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.description);
        clear_observations();
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(0xA5 ^ i);
        ASSERT_EQ(flash_write(data.data(), fd_, c.offset, c.length, 0), 0);
        std::vector<uint8_t> expected = old_;
        std::copy(data.begin(), data.end(), expected.begin() + c.offset);
        EXPECT_EQ(contents(old_.size()), expected);
        EXPECT_EQ(erases(), c.erased);
        // Each rewritten block goes back in 1 KiB pieces.
        EXPECT_EQ(events_starting("flash write kernel").size(), c.erased.size() * (E / 1024));
        // Put the old contents back for the next case.
        ASSERT_EQ(flash_write(old_.data(), fd_, 0, old_.size(), 0), 0);
    }
}

TEST_F(FlashTest, ProgressCountsBlocksAndEndsAtHundred) {
    std::vector<uint8_t> data(3 * E, 0x11);
    ASSERT_EQ(flash_write(data.data(), fd_, 0, data.size(), 1), 0);
    EXPECT_EQ(console(), "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n");

    sim::clear_console_output();
    ASSERT_EQ(flash_write(data.data(), fd_, E, 0, 1), 0);
    EXPECT_EQ(console(), "     \b\b\b\b100%\n");
}

struct FaultCase {
    const char* fault;
    const char* message;
    std::vector<std::string> erased;
};

TEST_F(FlashTest, AFailedStepStopsTheWriteWithItsMessage) {
    // A three-block write from block 0 whose second block fails at one step.
    const FaultCase cases[] = {
        {"fault.mtd-kernel.read", "Flash Write mtd read failed.\n\n", {"kernel block 0"}},
        {"fault.mtd-kernel.erase", "Flash Write mtd erase failed.\n\n", {"kernel block 0"}},
        {"fault.mtd-kernel.write", "Flash Write mtd write failed.\n\n", {"kernel block 0", "kernel block 1"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        configure(c.fault, "1");
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        clear_observations();

        std::vector<uint8_t> data(3 * E, 0x00);
        EXPECT_EQ(flash_write(data.data(), fd_, 0, data.size(), 0), -1);
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(erases(), c.erased);
        board().erase(c.fault);
        configure("fault.none", "");
        flash_open_partitions();
        fd_ = flash_fd(FlashPartition::kernel);
        // Block 0 was rewritten; block 2 was never touched.
        std::vector<uint8_t> now = contents(3 * E);
        EXPECT_THAT(std::vector<uint8_t>(now.begin(), now.begin() + E), Each(0));
        EXPECT_EQ(std::vector<uint8_t>(now.begin() + 2 * E, now.end()),
                  std::vector<uint8_t>(old_.begin() + 2 * E, old_.begin() + 3 * E));
        ASSERT_EQ(flash_write(old_.data(), fd_, 0, old_.size(), 0), 0);
    }
}

TEST_F(FlashTest, AnUnopenedPartitionReportsOnEveryCall) {
    configure("fault.mtd-rfs.open", "1");
    flash_open_partitions();
    EXPECT_EQ(flash_fd(FlashPartition::rfs), -1);
    uint8_t byte = 0;
    EXPECT_EQ(flash_read(&byte, -1, 0, 1), -1);
    EXPECT_EQ(flash_write(&byte, -1, 0, 1, 1), -1);
    EXPECT_EQ(console(), "Could not get MTD device info Could not get MTD device info ");
}

TEST_F(FlashTest, WritesClearBitsOnlyAfterAnErase) {
    // The model is NOR flash: the write path must erase before it programs.
    std::vector<uint8_t> ones(E, 0xFF);
    ASSERT_EQ(flash_write(ones.data(), fd_, 0, E, 0), 0);
    EXPECT_EQ(contents(E), ones);
    EXPECT_EQ(sim::flash::erase_count(board(), "kernel", 0), 2u);  // once in SetUp, once here
}

class OddFlashTest : public BoardTest {
  protected:
    std::map<std::string, std::string> board_settings() const override {
        auto s = BoardTest::board_settings();
        s["partition.kernel.erase"] = "131072";
        s["partition.rfs.size"] = "3072";
        s["partition.rfs.erase"] = "1536";
        return s;
    }
};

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
    EXPECT_THAT(events(), Each(Not(HasSubstr("flash"))));
}

}  // namespace
