/*
 * Checks how the boot settings are taken from the boot loader's environment area, first from bytes
 * in memory and then from the board's environment partition. The table test builds an area with
 * area(), parses it through parse(), and compares each field with a BootSettings that with()
 * derives from the defaults. The board tests write an environment through the simulator, then call
 * flash_open_partitions() before read_boot_settings(), which fills the global boot_settings.
 * Because that global outlives a test, a test that expects the defaults resets it first.
 */
#include "system/boot_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/flash.h"
#include "sim/uboot_env.h"
#include "support/board_fixture.h"

namespace {

// The environment area as stored: NUL-terminated entries, then erased flash.
std::string area(std::initializer_list<const char*> entries) {
    // Each entry is copied with its terminating NUL, so "a" and "b=1" become the bytes a, NUL, b,
    // =, 1, NUL.
    std::string text;
    for (const char* e : entries) text += std::string(e) + '\0';
    // The extra NUL leaves an empty entry after the last one, which ends the list. The resize then
    // pads with 0xFF bytes up to kBootEnvLength, and would silently cut any entries that do not
    // fit.
    text += '\0';
    text.resize(kBootEnvLength, '\xFF');
    return text;
}

BootSettings parse(const std::string& text) {
    // The whole string is passed, padding included, so the parser sees the full area length and
    // not just the entries.
    return parse_boot_settings(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct SettingsCase {
    const char* description;
    std::string env;
    BootSettings expected;
};

// Starts from a default-constructed BootSettings and changes only what the case expects. The
// capture-less lambdas in the table convert to this function pointer.
BootSettings with(void (*edit)(BootSettings&)) {
    BootSettings s;
    edit(s);
    return s;
}

TEST(BootSettings, EntriesAsTheBootLoaderHoldsThem) {
    const SettingsCase cases[] = {
        {"nothing recognised gives the defaults", area({"bootdelay=3", "baudrate=9600"}), BootSettings{}},
        {"gdbserver alone sets gdb too", area({"gdbserver=on"}),
         with([](BootSettings& s) { s.gdb = s.gdbserver = 1; })},
        {"gdb=off does not undo gdbserver", area({"gdb=off", "gdbserver=on"}),
         with([](BootSettings& s) { s.gdb = s.gdbserver = 1; })},
        {"a value only has to begin with on", area({"gdb=online"}), with([](BootSettings& s) { s.gdb = 1; })},
        {"the comparison is case-sensitive", area({"gdb=ON", "shell=On"}), BootSettings{}},
        {"diagnostics=rescue", area({"diagnostics=rescue"}), with([](BootSettings& s) { s.rescue = 1; })},
        {"diagnostics=diags", area({"diagnostics=diags"}), with([](BootSettings& s) { s.diags = 1; })},
        {"any other diagnostics value", area({"diagnostics=both"}), BootSettings{}},
        {"lowsec needs the British spelling", area({"lowsec=authorized"}), BootSettings{}},
        {"lowsec=authorised", area({"lowsec=authorised"}), with([](BootSettings& s) { s.lowsec = 1; })},
        {"shell and memchk", area({"shell=on", "memchk=on"}), with([](BootSettings& s) { s.shell = s.memchk = 1; })},
        {"gdbport", area({"gdbport=2345"}), with([](BootSettings& s) { s.gdb_port = 2345; })},
        {"gdbport with blanks and a sign", area({"gdbport= -42"}), with([](BootSettings& s) { s.gdb_port = -42; })},
        {"gdbport that is no number", area({"gdbport=abc"}), BootSettings{}},
        {"gdbport beyond 32 bits is refused", area({"gdbport=4294967296"}), BootSettings{}},
        {"gdbport at the 32-bit limit", area({"gdbport=2147483647"}),
         with([](BootSettings& s) { s.gdb_port = 2147483647; })},
        {"only the first of two entries counts", area({"shell=off", "shell=on"}), BootSettings{}},
        {"a key matches at the end of a longer name", area({"xshell=on"}), with([](BootSettings& s) { s.shell = 1; })},
        {"an entry inside another value counts", area({"bootargs=console=ttyS0 memchk=on quiet"}),
         with([](BootSettings& s) { s.memchk = 1; })},
    };
    // Each case parses its own area, so no case depends on another's result.
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.description);
        BootSettings got = parse(c.env);
        // The fields are compared one at a time, so a failure names the field, and SCOPED_TRACE
        // names the case.
        EXPECT_EQ(got.gdb, c.expected.gdb);
        EXPECT_EQ(got.gdbserver, c.expected.gdbserver);
        EXPECT_EQ(got.gdb_port, c.expected.gdb_port);
        EXPECT_EQ(got.shell, c.expected.shell);
        EXPECT_EQ(got.memchk, c.expected.memchk);
        EXPECT_EQ(got.rescue, c.expected.rescue);
        EXPECT_EQ(got.diags, c.expected.diags);
        EXPECT_EQ(got.lowsec, c.expected.lowsec);
    }
}

TEST(BootSettings, AnEntryRunningPastTheAreaIsCutThere) {
    // "gdbport=12345" with only "gdbport=12" inside the 1280 bytes.
    std::string filler(kBootEnvLength - 10 - 1, 'x');
    // With kBootEnvLength at 1280, the filler is 1269 x's and substr(2) keeps 1267. Adding "a="
    // and a NUL gives 1270 bytes, so "gdbport=12345" starts at offset 1270 and only its first 10
    // bytes, "gdbport=12", lie inside the area.
    std::string text = "a=" + filler.substr(2) + '\0' + "gdbport=12345";
    // The buffer handed to the parser is 16 bytes longer than the area. A result of 12 rather than
    // 12345 therefore shows that the parser stops at kBootEnvLength and not at the end of the
    // buffer.
    text.resize(kBootEnvLength + 16, '\0');
    EXPECT_EQ(parse(text).gdb_port, 12);
}

class BootSettingsBoardTest : public BoardTest {};

TEST_F(BootSettingsBoardTest, ReadsTheEnvironmentPartitionPastItsChecksum) {
    std::string error;
    // Only gdbserver is written, not gdb, so the gdb check below relies on the same rule as the
    // "gdbserver alone" case in the table.
    ASSERT_TRUE(sim::write_environment(board(), {{"gdbserver", "on"}, {"gdbport", "4321"}, {"shell", "on"}}, &error));
    // The partitions must be open before read_boot_settings() can read the environment partition.
    flash_open_partitions();
    read_boot_settings();
    EXPECT_EQ(boot_settings.gdb, 1);
    EXPECT_EQ(boot_settings.gdbserver, 1);
    EXPECT_EQ(boot_settings.gdb_port, 4321);
    EXPECT_EQ(boot_settings.shell, 1);
}

TEST_F(BootSettingsBoardTest, AnUnreadablePartitionLeavesTheDefaults) {
    std::string error;
    ASSERT_TRUE(sim::write_environment(board(), {{"shell", "on"}}, &error));
    // The configured fault makes opening the environment partition fail.
    configure("fault.mtd-ubootenv.open", "1");
    // The reset is needed because boot_settings is global and may still hold values from an
    // earlier test.
    boot_settings = BootSettings{};
    flash_open_partitions();
    read_boot_settings();
    EXPECT_EQ(boot_settings.shell, 0);
    // 1234 is the port a default-constructed BootSettings holds.
    EXPECT_EQ(boot_settings.gdb_port, 1234);
    // The message is compared exactly, including its trailing space.
    EXPECT_EQ(console(), "Could not get MTD device info ");
}

}  // namespace
