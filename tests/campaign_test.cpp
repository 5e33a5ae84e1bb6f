// The power-cut and fault campaigns: every point has a safe outcome, and the power-cut
// table calls each cut what it is.
#include "sim/harness/campaign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using sim::campaign::Row;

struct Counts {
    size_t slot = 0, partition = 0, half_written = 0, inside_writes = 0;
};

TEST(Campaign, PowerCutsKeepEveryImageWholeOrLeaveThemRepairableFromTheStick) {
    std::vector<Row> rows;
    std::string error;
    FILE* table = std::tmpfile();
    const bool safe = sim::campaign::power_cut(table, 1, &rows, &error);
    std::fclose(table);
    ASSERT_TRUE(error.empty()) << error;
    std::map<std::string, Counts> boards;
    for (const Row& r : rows) {
        EXPECT_TRUE(r.safe) << r.board << ": " << r.point << ": " << r.outcome;
        Counts& c = boards[r.board];
        (r.partition ? c.partition : c.slot) += 1;
        c.inside_writes += r.point.find(" bytes in") != std::string::npos;
        if (!r.partition) continue;
        // The simulator loads no kernel: a cut partition is never reported as booting.
        EXPECT_THAT(r.outcome, Not(HasSubstr("application"))) << r.point << ": " << r.outcome;
        if (r.outcome.find(" partition half written: the switch cannot boot it; ") != std::string::npos)
            ++c.half_written;
    }
    EXPECT_TRUE(safe);
    // Four starting boards; on each, cuts in the boot loader, kernel and rfs partitions (4 KiB erase
    // blocks written 1 KiB at a time) and outside them (key files, boot loader header file, slot file,
    // EEPROM bytes, install log), before points and inside writes.
    ASSERT_EQ(boards.size(), 4u);
    for (const auto& [board, c] : boards) {
        EXPECT_GE(c.partition, 60u) << board;
        EXPECT_GE(c.slot, 28u) << board;
        EXPECT_GE(c.half_written, 45u) << board;
        EXPECT_GE(c.inside_writes, 30u) << board;
    }
}

TEST(Campaign, EveryDeviceFaultIsReportedAndSurvived) {
    std::vector<Row> rows;
    std::string error;
    FILE* table = std::tmpfile();
    const bool safe = sim::campaign::faults(table, &rows, &error);
    std::fclose(table);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_GE(rows.size(), 11u);
    for (const Row& r : rows) EXPECT_TRUE(r.safe) << r.point << ": " << r.outcome;
    EXPECT_TRUE(safe);
}

}  // namespace
