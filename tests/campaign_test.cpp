// The power-cut and fault campaigns: no cut leaves the switch without a whole application or
// key, a half-written single-copy partition is called what it is, and every device fault is
// reported and survived.
#include "sim/harness/campaign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using sim::campaign::Row;
using sim::campaign::Verdict;

struct Counts {
    size_t rows = 0, partition = 0, recovery = 0, inside_writes = 0;
};

TEST(Campaign, PowerCutsLeaveAWholeApplicationOrNeedOnlyTheBootLoadersRecovery) {
    std::vector<Row> rows;
    std::string error;
    FILE* table = std::tmpfile();
    const bool none_unsafe = sim::campaign::power_cut(table, 1, &rows, &error);
    std::fclose(table);
    ASSERT_TRUE(error.empty()) << error;
    std::map<std::string, Counts> boards;
    for (const Row& r : rows) {
        EXPECT_NE(r.verdict, Verdict::unsafe) << r.board << ": " << r.point << ": " << r.outcome;
        Counts& c = boards[r.board];
        if (c.rows++ == 0) {
            EXPECT_EQ(r.point, "no power cut") << r.board;
        }
        c.partition += r.partition;
        c.inside_writes += r.point.find(" bytes in") != std::string::npos;
        // Only a cut inside a single-copy partition's rewrite can leave one half written, and the
        // next install from the stick, once the boot loader has recovered, puts it right.
        const bool half = r.outcome.find(" partition half written") != std::string::npos;
        EXPECT_EQ(r.verdict == Verdict::boot_loader_recovery, half) << r.point << ": " << r.outcome;
        if (!half) continue;
        ++c.recovery;
        EXPECT_TRUE(r.partition) << r.point;
        EXPECT_THAT(r.outcome, HasSubstr("then the next install from the stick repairs it")) << r.point;
        // The simulator loads no kernel: a cut partition is never reported as booting.
        EXPECT_THAT(r.outcome, Not(HasSubstr("application"))) << r.point << ": " << r.outcome;
    }
    EXPECT_TRUE(none_unsafe);
    const sim::campaign::Counts all = sim::campaign::count(rows);
    EXPECT_EQ(all.safe + all.boot_loader_recovery + all.unsafe, rows.size());

    // Nine starting boards. On the four with the full install, cuts in the boot loader, kernel, rfs,
    // device tree and rescue partitions (4 KiB erase blocks written 1 KiB at a time) and outside them
    // (key files, boot loader header file, slot file, EEPROM bytes, install log), before points and
    // inside writes; the others install an application, or copy the recovery image into a slot.
    ASSERT_EQ(boards.size(), 9u);
    for (const char* board : {"both slots full", "only slot 1 full", "stick left in", "/user nearly full"}) {
        const Counts& c = boards[board];
        EXPECT_GE(c.partition, 70u) << board;
        EXPECT_GE(c.rows - c.partition, 30u) << board;
        EXPECT_GE(c.recovery, 50u) << board;
        EXPECT_GE(c.inside_writes, 30u) << board;
    }
    for (const char* board : {"/user cannot hold the new record", "leftover temporary",
                              "serial number unreadable after the cut", "recovery copy into slot 1",
                              "recovery copy into slot 2"}) {
        const Counts& c = boards[board];
        EXPECT_EQ(c.partition, 0u) << board;
        EXPECT_GE(c.rows, 8u) << board;
    }
    // Where each of the later boards puts its weight: a row, by the start of its point and a part
    // of its outcome.
    const struct {
        const char* board;
        const char* point;
        const char* outcome;
    } expected[] = {
        // Refused: the only image stays, and nothing is written in its place.
        {"/user cannot hold the new record", "no power cut", "application 1.0 from slot 1; slot 1 old"},
        // The leftover is removed at start-up before the install needs its room.
        {"leftover temporary", "#1 unlink /user/images/image2.new", "slot 1 old"},
        {"leftover temporary", "no power cut", "application 2.0 from slot 1; slot 1 new"},
        // The glitch at the next start leaves the unit's key files as they were.
        {"serial number unreadable after the cut", "no power cut", "application 2.0 from slot 1; slot 1 new; slot 2 old"},
        {"recovery copy into slot 2", "no power cut", "application 2.0 from slot 2; slot 1 old; slot 2 new"},
    };
    for (const auto& e : expected) {
        bool found = false;
        for (const Row& r : rows)
            found |= r.board == e.board && r.point.rfind(e.point, 0) == 0 && r.outcome.find(e.outcome) != std::string::npos;
        EXPECT_TRUE(found) << e.board << ": no row " << e.point << "... with " << e.outcome;
    }
    // The recovery copy goes through the slot's temporary, and is cut inside its writes too.
    for (const char* board : {"recovery copy into slot 1", "recovery copy into slot 2"}) {
        size_t inside = 0;
        for (const Row& r : rows)
            inside += r.board == board && r.point.find(".new ") != std::string::npos &&
                      r.point.find(" bytes in") != std::string::npos;
        EXPECT_GE(inside, 3u) << board;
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
    for (const Row& r : rows) EXPECT_EQ(r.verdict, Verdict::safe) << r.point << ": " << r.outcome;
    EXPECT_TRUE(safe);
}

}  // namespace
