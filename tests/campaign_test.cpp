// The power-cut and fault campaigns stay safe: every point has a safe outcome.
#include "sim/campaign.h"

#include <gtest/gtest.h>

namespace {

void expect_all_safe(bool (*campaign)(FILE*, std::vector<sim::campaign::Row>*, std::string*), size_t at_least) {
    std::vector<sim::campaign::Row> rows;
    std::string error;
    FILE* table = std::tmpfile();
    const bool safe = campaign(table, &rows, &error);
    std::fclose(table);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_GE(rows.size(), at_least);
    for (const auto& r : rows) EXPECT_TRUE(r.safe) << r.point << ": " << r.outcome;
    EXPECT_TRUE(safe);
}

TEST(Campaign, EveryPowerCutDuringAnInstallLeavesABootableSwitch) {
    // 3 kernel blocks, 2 rfs blocks (4 KiB erase blocks, 1 KiB writes) and 3 slot file pieces.
    expect_all_safe(sim::campaign::power_cut, 28);
}

TEST(Campaign, EveryDeviceFaultIsReportedAndSurvived) { expect_all_safe(sim::campaign::faults, 11); }

}  // namespace
