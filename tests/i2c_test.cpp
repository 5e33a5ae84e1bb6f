// The I2C devices over the simulated buses, and what start-up takes from them.
#include "hw/i2c.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "boot/startup.h"
#include "hw/i2c_abi.h"
#include "os/os.h"
#include "sim/eeprom.h"
#include "support/board_fixture.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kExampleClock = "1796751045000";  // Tuesday 2026-12-08 17:30:45 UTC

class I2cTest : public BusesTest {
  protected:
    // Clears the console after each setting, so a test's console checks see only what the code
    // under test printed.
    void set(const std::string& key, const std::string& value) {
        BusesTest::set(key, value);
        sim::clear_console_output();
    }
    // Reads an EEPROM field as the simulated board shows it; a failed lookup marks the test failed
    // but still returns the empty value.
    std::string eeprom_field(const std::string& field) {
        std::string value, error;
        EXPECT_TRUE(sim::eeprom::show(board(), field, &value, &error)) << error;
        return value;
    }
    // ASSERT_TRUE sits in a void helper so that it can return early; the calling test goes on
    // running after a failure here.
    void set_eeprom_field(const std::string& field, const std::string& value) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), field, value, &error)) << error;
    }
    // The chip-level events: EEPROM bytes, expander and LED writes, injected failures.
    std::vector<std::string> chip_events() const { return events_starting("eeprom ", "expander ", "led ", "i2c "); }
};

// The buses open in order and the first failure stops the opening: with i2c-0 missing, i2c-1 is
// left unopened too.
TEST_F(I2cTest, AMissingBusIsReportedAndStopsTheOpening) {
    set("fault.i2c-0.missing", "1");
    EXPECT_EQ(i2c_open_buses(), -1);
    EXPECT_EQ(console(), "ERROR: driver /dev/i2c-0 couldn't be opened\n");
    // Bus 1 was never tried: nothing goes to it (nor to descriptor 0, the console), and
    // every transfer reports as for an unreadable device.
    clear_observations();
    uint8_t led = 0x11;
    // A failed read leaves the buffer as it was, and led_read returns that byte: 0x11 goes in and
    // 0x11 comes back. Device 0xc0 is address 0x60 shifted left one bit, the form every message
    // here prints.
    EXPECT_EQ(led_read(kLedRegister, &led), 0x11);
    EXPECT_EQ(console(), "I2C error when setting bus 1, device 0xc0: 9\n");
    sim::clear_console_output();
    // Only the EEPROM write on bus 0 prints an error; the failed expander step on bus 1 stays
    // silent, as AFailedExpanderStepDoesNotStopTheEepromWrite shows.
    EXPECT_EQ(set_boot_image(2), -1);
    EXPECT_EQ(console(), "I2C error when setting bus 0: 9\n");
    EXPECT_EQ(chip_events(), Strings{});

    set("fault.i2c-0.missing", "0");
    ::unlink(path("/dev/i2c-1").c_str());
    // With i2c-0 back, the opening now gets as far as i2c-1 and reports that path instead.
    EXPECT_EQ(i2c_open_buses(), -1);
    EXPECT_EQ(console(), "ERROR: driver /dev/i2c-1 couldn't be opened\n");
}

TEST_F(I2cTest, ClosingTwiceIsHarmless) {
    // Closing buses that are already closed still returns 0.
    EXPECT_EQ(i2c_close_buses(), 0);
    EXPECT_EQ(i2c_close_buses(), 0);
    // get_boot_image reports 0 on a failed read; 0xa8 is EEPROM address 0x54 shifted left one bit.
    EXPECT_EQ(get_boot_image(), 0);  // no bus: the read fails and reports
    EXPECT_EQ(console(), "I2C error when setting bus 0, device 0xa8: 9\n");
}

TEST_F(I2cTest, ByteWritesTakeTheExpanderStepAndAHundredMilliseconds) {
    set("i2c.expander.input", "0x5a");
    // Every byte write waits 100 ms, so the clock reads 100000 us after one write and 200000 us
    // after two.
    EXPECT_EQ(set_boot_image(2), 3);
    EXPECT_EQ(sim::now_us(), 100000u);
    EXPECT_EQ(set_running_image(running_usb), 3);
    EXPECT_EQ(sim::now_us(), 200000u);
    // The expander step reads the input, clears bit 3 and writes register 12: 0x5a becomes 0x52.
    // The boot image byte sits at 0x100 and the running image byte at 0x13a; running_usb is stored
    // as 3.
    EXPECT_EQ(chip_events(),
              (Strings{"expander 12=0x52", "eeprom 0x0100=0x02", "expander 12=0x52", "eeprom 0x013a=0x03"}));
    EXPECT_EQ(get_boot_image(), 2);
    EXPECT_EQ(eeprom_field("running-image"), "3");
    EXPECT_EQ(console(), "");
}

// The EEPROM write goes ahead whatever happens to the expander, and neither case prints anything.
TEST_F(I2cTest, AFailedExpanderStepDoesNotStopTheEepromWrite) {
    const struct {
        const char* fault;
        Strings events;
    } cases[] = {
        {"fault.i2c-1.0x20.read",
         {"i2c i2c-1 0x20 read 1 failed (injected)", "expander 12=0xf7", "eeprom 0x0100=0x02"}},
        {"fault.i2c-1.0x20.absent", {"eeprom 0x0100=0x02"}},
    };
    for (const auto& c : cases) {
        set("i2c.expander.input", "0x00");
        set(c.fault, "1");
        clear_observations();
        EXPECT_EQ(set_boot_image(2), 3) << c.fault;
        EXPECT_EQ(chip_events(), c.events) << c.fault;
        EXPECT_EQ(console(), "") << c.fault;
        // Removing the fault keeps it from carrying over into the next case.
        board().erase(c.fault);
    }
}

TEST_F(I2cTest, ReadsSendTheOffsetThenReadFromIt) {
    set_eeprom_field("0x13b", "0xd5");
    set_eeprom_field("0x13c", "0x42");
    uint8_t bytes[2] = {};
    // Reads two bytes from offset 0x13b with a two-byte offset; the return of 1 marks success.
    EXPECT_EQ(i2c_read(0, kEepromDevice, 0x013B, 2, 2, bytes), 1);
    EXPECT_EQ(bytes[0], 0xD5);
    EXPECT_EQ(bytes[1], 0x42);
    EXPECT_EQ(get_usb_enable(), kUsbEnableMagic);

    uint8_t serial[kSerialNumberSize];
    // read_serial_number returns the first byte of the buffer, here 'S'.
    EXPECT_EQ(read_serial_number(serial), 'S');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), sizeof serial), "SIM000000001");
}

// An absent device and a failed write both fail while the offset is sent (errno 6 and 5). A failed
// read fails in the second phase, which reports offset 13 and length 12.
TEST_F(I2cTest, FailedReadsReportAndLeaveTheBufferAlone) {
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"fault.i2c-0.0x54.absent", "I2C error - device 0xa8 writing bus 0 offset 13: 6\n"},
        {"fault.i2c-0.0x54.write", "I2C error - device 0xa8 writing bus 0 offset 13: 5\n"},
        {"fault.i2c-0.0x54.read", "I2C error - device 0xa8 @ 13, 12 bytes : 5\n"},
    };
    for (const auto& c : cases) {
        set(c.fault, "1");
        uint8_t serial[kSerialNumberSize];
        std::memcpy(serial, "plinkvestrow", sizeof serial);
        // The returned 'p' is the untouched first byte, so on failure the caller sees the buffer's
        // old start.
        EXPECT_EQ(read_serial_number(serial), 'p') << c.fault;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), sizeof serial), "plinkvestrow") << c.fault;
        EXPECT_EQ(console(), c.message) << c.fault;
        board().erase(c.fault);
    }
}

TEST_F(I2cTest, AFailedByteWriteIsReportedAfterItsWait) {
    set("fault.i2c-0.0x54.absent", "1");
    // The wait happens before the failure is known: one write's 100 ms has passed. Offset 256 is
    // the boot image byte at 0x100.
    EXPECT_EQ(set_boot_image(1), -1);
    EXPECT_EQ(sim::now_us(), 100000u);
    EXPECT_EQ(console(), "I2C error when writing bus 0 offset 256: 6\n");
}

TEST_F(I2cTest, TimestampsGoOneByteAtATime) {
    const RtcTime time = {0x45, 0x30, 0x17, 0x03, 0x08, 0x12, 0x26};
    // Slot 3 has no timestamp field: the call returns 0 and writes nothing.
    EXPECT_EQ(set_image_timestamp(3, time), 0);
    EXPECT_THAT(chip_events(), IsEmpty());
    EXPECT_EQ(set_image_timestamp(2, time), 1);
    // Seven one-byte writes of 100 ms each make 700000 us; slot 2's field runs from 0x110 to
    // 0x116.
    EXPECT_EQ(sim::now_us(), 700000u);
    EXPECT_EQ(eeprom_field("image2-time"), "45301703081226 (2026-12-08 17:30:45)");
    EXPECT_EQ(eeprom_field("image1-time"), "ffffffffffffff (never set)");
    EXPECT_EQ(events_starting("eeprom "),
              (Strings{"eeprom 0x0110=0x45", "eeprom 0x0111=0x30", "eeprom 0x0112=0x17", "eeprom 0x0113=0x03",
                       "eeprom 0x0114=0x08", "eeprom 0x0115=0x12", "eeprom 0x0116=0x26"}));
}

TEST_F(I2cTest, AFailingFourthTimestampByteKeepsTheFirstThree) {
    set("fault.i2c-0.0x54.write", "4");
    const RtcTime time = {0x45, 0x30, 0x17, 0x03, 0x08, 0x12, 0x26};
    EXPECT_EQ(set_image_timestamp(1, time), 0);
    EXPECT_EQ(console(),
              "I2C error when writing bus 0 offset 267: 5\n"
              "Error setting image timestamp at offset 0x108 byte 3\n");
    EXPECT_EQ(eeprom_field("image1-time"), "453017ffffffff (not a date)");
}

TEST_F(I2cTest, TheClockFollowsTheBoardTime) {
    set("clock", kExampleClock);
    RtcTime time = {};
    EXPECT_EQ(rtc_read(time), 1);
    EXPECT_EQ(std::memcmp(time, "\x45\x30\x17\x03\x08\x12\x26", 7), 0);
    // Twenty seconds later, seconds 0x45 roll over to 0x05 and minutes 0x30 become 0x31, so each
    // byte counts in BCD.
    os::sleep(20);
    EXPECT_EQ(rtc_read(time), 1);
    EXPECT_EQ(time[0], 0x05);
    EXPECT_EQ(time[1], 0x31);

    set("i2c.rtc.extra-bits", "ffffffffffffff");  // only the bits above each field stick
    EXPECT_EQ(rtc_read(time), 1);
    // The bits that stick are 0x80, 0x80, 0xc0, 0xf8, 0xc0, 0xe0 and 0x00 per field: for example
    // 0x45|0x80 = 0xc5 and 0x03|0xf8 = 0xfb.
    EXPECT_EQ(std::memcmp(time, "\xC5\xB0\xD7\xFB\xC8\xF2\x26", 7), 0);
}

TEST_F(I2cTest, AnInstallStampsTheClockOrNothing) {
    set("clock", kExampleClock);
    // record_image_timestamp reads the clock and writes what it read into the slot's field.
    EXPECT_EQ(record_image_timestamp(1), 1);
    EXPECT_EQ(eeprom_field("image1-time"), "45301703081226 (2026-12-08 17:30:45)");

    set("fault.i2c-0.0x68.absent", "1");
    clear_observations();
    // When the clock at 0x68 (0xd0 shifted) cannot be read, the call returns 0 and the EEPROM is
    // never written.
    EXPECT_EQ(record_image_timestamp(2), 0);
    EXPECT_EQ(console(), "I2C error - device 0xd0 writing bus 0 offset 0: 6\n");
    EXPECT_THAT(chip_events(), IsEmpty());
    EXPECT_EQ(eeprom_field("image2-time"), "ffffffffffffff (never set)");
}

TEST_F(I2cTest, TheBlueLedIsBitZeroOfRegisterFive) {
    uint8_t led = 0;
    // The LED bit is active low, so the power-on value 0x55, with bit 0 set, is dark.
    EXPECT_EQ(led_read(kLedRegister, &led), 0x55);  // power-on: dark
    EXPECT_EQ(led_write(kLedRegister, 0x54), 2);
    EXPECT_EQ(led_write(kLedRegister, 0x54), 2);
    EXPECT_EQ(led_write(kLedRegister, 0x55), 2);
    EXPECT_EQ(sim::now_us(), 300000u);
    // Each write takes 100 ms, 300000 us for three, but an event appears only when the LED's state
    // changes: the repeated 0x54 adds none.
    EXPECT_EQ(chip_events(), (Strings{"led blue on", "led blue off"}));
    EXPECT_EQ(led_read(kLedRegister, &led), 0x55);

    set("fault.i2c-1.0x60.absent", "1");
    // The write still waits its 100 ms before the absent device is reported.
    EXPECT_EQ(led_write(kLedRegister, 0x54), -1);
    EXPECT_EQ(sim::now_us(), 100000u);
    EXPECT_EQ(console(), "I2C error when writing LED on bus 1 offset 5: 6\n");
}

// The model as i2c-dev shows it to any program, not only through the operations above.
TEST_F(I2cTest, TheEepromIgnoresItsAddressWhileItProgramsACell) {
    int fd = os::open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os::ioctl(fd, i2cdev::I2C_SLAVE, reinterpret_cast<void*>(0x54)), 0);
    const uint8_t message[3] = {0x01, 0x00, 0x07};
    // A write is two offset bytes followed by one data byte. The chip then refuses its address
    // with ENXIO until about 5 ms have passed.
    EXPECT_EQ(os::write(fd, message, 3), 3);
    EXPECT_EQ(os::write(fd, message, 3), -1);
    EXPECT_EQ(errno, ENXIO);
    os::usleep(5000);
    EXPECT_EQ(os::write(fd, message, 3), 3);
    // Addresses above the 7-bit range are refused with EINVAL; 0x50 passes the range check and
    // fails only when it is used.
    EXPECT_EQ(os::ioctl(fd, i2cdev::I2C_SLAVE, reinterpret_cast<void*>(0x80)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os::ioctl(fd, i2cdev::I2C_SLAVE, reinterpret_cast<void*>(0x50)), 0);  // nothing there yet
    uint8_t byte;
    EXPECT_EQ(os::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    os::close(fd);
}

// Start-up's use of the clock and the EEPROM.
class StartupI2cTest : public BoardTest {
  protected:
    // Shell commands and the date tool's runs, in order.
    std::vector<std::string> runs() const { return events_starting("system ", "tool date"); }
};

// Only byte value 2 selects slot 2; every other value, 0, 3 and 255 included, boots slot 1.
TEST_F(StartupI2cTest, TheBootImageByteChoosesTheFirstSlot) {
    const struct {
        const char* byte;
        char slot;
    } cases[] = {{"0", '1'}, {"1", '1'}, {"2", '2'}, {"3", '1'}, {"255", '1'}};
    for (const auto& c : cases) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), "boot-image", c.byte, &error)) << error;
        const std::string console = run_to_end(boot_main).console;
        const size_t first = console.find("Booting image '");
        ASSERT_NE(first, std::string::npos) << console;
        // The 15 characters of the prefix plus the slot and "'\n" make 18.
        EXPECT_EQ(console.substr(first, 18), std::string("Booting image '") + c.slot + "'\n")
            << "boot image byte " << c.byte;
    }
}

TEST_F(StartupI2cTest, AnUnreadableEepromMeansSlotOne) {
    configure("fault.i2c-0.0x54.absent", "1");
    Outcome out = run_to_end(boot_main);
    // The failed read of offset 256 falls back to slot 1 on the very next line.
    EXPECT_THAT(out.console, HasSubstr("I2C error - device 0xa8 writing bus 0 offset 256: 6\nBooting image '1'\n"));
}

TEST_F(StartupI2cTest, TheClockSetsTheSystemDateWithItsSpareBitsDropped) {
    // The second value sets every spare bit the clock can hold, so the date must come out the same
    // either way.
    for (const char* extra : {"00000000000000", "8080c0f8c0e000"}) {
        configure("clock", kExampleClock);
        configure("i2c.rtc.extra-bits", extra);
        clear_observations();
        run_to_end(boot_main);
        const std::vector<std::string> c = runs();
        ASSERT_GE(c.size(), 2u);
        // The date argument takes the month, day, hour, minute and four-digit year, then the
        // seconds after the dot; the shell command comes before the date tool's own run.
        EXPECT_EQ(c[0], "system date 120817302026.45\\n") << extra;
        EXPECT_EQ(c[1], "tool date 120817302026.45") << extra;
    }
}

TEST_F(StartupI2cTest, NoDateCommandWhenTheClockCannotBeRead) {
    configure("fault.i2c-0.0x68.absent", "1");
    Outcome out = run_to_end(boot_main);
    EXPECT_THAT(out.console, StartsWith("I2C error - device 0xd0 writing bus 0 offset 0: 6\n"));
    // Each checks every recorded run, so no shell command or tool run may mention date.
    EXPECT_THAT(runs(), Each(Not(HasSubstr("date"))));
}

TEST_F(StartupI2cTest, TheUsbEnableByteIsReadAsStored) {
    for (const char* value : {"213", "212", "0", "255"}) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), "usb-enable", value, &error)) << error;
        // This fixture does not open the buses itself, so each value gets its own open and close.
        ASSERT_EQ(i2c_open_buses(), 0);
        // The stored byte comes back unchanged, including 0 and 255.
        EXPECT_EQ(get_usb_enable(), std::atoi(value));
        i2c_close_buses();
    }
}

}  // namespace
