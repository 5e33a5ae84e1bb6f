// The simulated board's power points and the space of /user: what a power cut or a full
// file system leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hw/i2c.h"
#include "os/io.h"
#include "os/os.h"
#include "sim/eeprom.h"
#include "support/board_fixture.h"

namespace {

// Writes bytes to a file, as the system does: create or truncate, then write them whole.
bool write_user_file(const char* path, const std::string& bytes, int extra_flags = O_TRUNC) {
    // O_WRONLY | O_CREAT always apply; extra_flags defaults to O_TRUNC, and callers pass 0 to
    // overwrite in place or O_APPEND to add at the end. The result is false when the open fails or
    // when write_all does not write every byte.
    const int fd = os::open(path, O_WRONLY | O_CREAT | extra_flags, 0644);
    if (fd < 0) return false;
    const bool ok = os::write_all(fd, bytes.data(), bytes.size());
    os::close(fd);
    return ok;
}

class PowerTest : public BusesTest {
  protected:
    // Keeps the events that begin "power point " and drops their first six characters, so "power
    // point 1 [10 bytes]: ..." comes back as "point 1 [10 bytes]: ...".
    std::vector<std::string> points() {
        std::vector<std::string> result;
        for (const std::string& e : events_starting("power point ")) result.push_back(e.substr(6));
        return result;
    }
    // One persistent change of each kind, in a fixed order.
    static void change_everything() {
        // The first write is point 1 and carries its byte count, so a cut-within count can land
        // part of it.
        write_user_file("/user/log", "0123456789");
        // Reopens the file without O_TRUNC and writes nothing, so the fsync below is a point of
        // its own rather than part of a write.
        const int fd = os::open("/user/log", O_WRONLY);
        os::fsync(fd);
        os::close(fd);
        os::rename("/user/log", "/user/kept");
        os::unlink("/user/kept");
        os::system("touch /user/marker");
        eeprom_write_byte(kEepromBootImage, 2);
        // This eight-byte write at offset 0 of the kernel partition is point 7, the last one, so a
        // cut at point 8 lets the whole body run.
        const int mtd = os::open("/dev/mtd-kernel", O_RDWR);
        os::pwrite(mtd, "ABCDEFGH", 8, 0);
        os::close(mtd);
        write_user_file("/tmp/scratch", "RAM");  // /tmp is not kept: no point
    }
};

// With power.log on, every persistent step logs a numbered point, and only write points show a
// byte count. The /tmp write adds no eighth point.
TEST_F(PowerTest, EveryPersistentChangeIsAPowerPoint) {
    set("power.log", "1");
    change_everything();
    EXPECT_EQ(points(), (Strings{
                            "point 1 [10 bytes]: write /user/log 0+10",
                            "point 2: fsync /user/log",
                            "point 3: rename /user/log /user/kept",
                            "point 4: unlink /user/kept",
                            "point 5: system touch /user/marker",
                            "point 6: eeprom 0x0100=0x02",
                            "point 7 [8 bytes]: write kernel 0x0+8",
                        }));
}

struct CutCase {
    const char* description;
    // Number of the point before which power fails; 8 is past the last point, so no cut happens.
    int cut_at;
    const char* within;  // power.cut-within, or "" for a cut before the point
    std::string log, kept, marker;  // /user files afterwards ("-": missing)
    // Value that sim::eeprom::show reports for boot-image afterwards.
    uint8_t boot_image;
    std::string kernel;  // the first 8 bytes of the kernel partition
};

TEST_F(PowerTest, ACutLeavesWhatLandedBeforeIt) {
    const std::string erased(8, '\xFF');
    // Example: "inside the file write" cuts at point 1 with cut-within 4, so 4 of the 10 bytes
    // land and /user/log reads "0123". From the EEPROM case on, the marker is "", an empty file
    // that the touch at point 5 left behind.
    const CutCase cases[] = {
        {"before the file write", 1, "", "", "-", "-", 1, erased},
        {"inside the file write", 1, "4", "0123", "-", "-", 1, erased},
        {"before the rename", 3, "", "0123456789", "-", "-", 1, erased},
        {"a cut before a point that is no write ignores cut-within", 3, "4", "0123456789", "-", "-", 1, erased},
        {"before the unlink", 4, "", "-", "0123456789", "-", 1, erased},
        {"before the shell command", 5, "", "-", "-", "-", 1, erased},
        {"before the EEPROM byte", 6, "", "-", "-", "", 1, erased},
        {"inside the flash write", 7, "3", "-", "-", "", 2, std::string("ABC") + std::string(5, '\xFF')},
        {"after the last point", 8, "", "-", "-", "", 2, "ABCDEFGH"},
    };
    // Returns "-" when stat fails, so a missing file differs from an empty one, which reads as "".
    auto file = [&](const char* p) {
        struct stat st;
        return ::stat(path(p).c_str(), &st) == 0 ? file_contents(path(p)) : "-";
    };
    for (const CutCase& c : cases) {
        // Each case starts again from the same state: the three /user files removed, the kernel
        // partition emptied and the boot image set to 1.
        for (const char* p : {"/user/log", "/user/kept", "/user/marker"}) ::unlink(path(p).c_str());
        sim::write_file(path("/dev/mtd-kernel"), "");
        ASSERT_NE(eeprom_write_byte(kEepromBootImage, 1), 0);
        set("power.cut-at", std::to_string(c.cut_at));
        set("power.cut-within", c.within);
        const Outcome outcome = run_to_end(change_everything);
        set("power.cut-at", "");
        // A cut at points 1 to 7 ends the run with -1. At 8 no cut happens, change_everything
        // returns and the status is 254.
        EXPECT_EQ(outcome.exit_status, c.cut_at <= 7 ? -1 : 254) << c.description;
        EXPECT_EQ(file("/user/log"), c.log) << c.description;
        EXPECT_EQ(file("/user/kept"), c.kept) << c.description;
        EXPECT_EQ(file("/user/marker"), c.marker) << c.description;
        std::string boot_image;
        std::string error;
        ASSERT_TRUE(sim::eeprom::show(board(), "boot-image", &boot_image, &error)) << error;
        EXPECT_EQ(boot_image, std::to_string(c.boot_image)) << c.description;
        std::string kernel = file_contents(path("/dev/mtd-kernel"));
        // Pads short contents with 0xFF and trims long ones to 8 bytes, so an empty partition file
        // compares equal to erased.
        kernel.resize(8, '\xFF');
        EXPECT_EQ(kernel, c.kernel) << c.description;
    }
}

struct QuotaCase {
    const char* description;
    std::string before;  // /user/file's contents beforehand
    // Passed to write_user_file as extra_flags: O_TRUNC, 0 for in place, or O_APPEND.
    int flags;           // for opening it again
    size_t write;        // bytes written then
    bool written;        // all of them
    size_t size_after;
};

// /user holds 1000 bytes at most: 600 of them are another file's.
TEST_F(PowerTest, UserSpaceEndsAtTheQuota) {
    // The 600 bytes of /user/other leave 400 bytes of room. A 401-byte write lands 400 and fails.
    // An in-place rewrite of 400 bytes over 400 existing ones needs no new room. Appending 300 to
    // 100 reaches exactly 400.
    const QuotaCase cases[] = {
        {"a new file that fits", "", O_TRUNC, 400, true, 400},
        {"a new file one byte too big lands what fits", "", O_TRUNC, 401, false, 400},
        {"a file rewritten in place needs no new room", std::string(400, 'o'), 0, 400, true, 400},
        {"a truncated file gives its room back first", std::string(400, 'o'), O_TRUNC, 400, true, 400},
        {"an append to a full file system lands nothing", std::string(400, 'o'), O_APPEND, 1, false, 400},
        {"an append within the room", std::string(100, 'o'), O_APPEND, 300, true, 400},
    };
    put("/user/other", std::string(600, 'x'));
    set("user.quota", "1000");
    for (const QuotaCase& c : cases) {
        put("/user/file", c.before);
        // errno is cleared first, so the ENOSPC check reflects only this write.
        errno = 0;
        EXPECT_EQ(write_user_file("/user/file", std::string(c.write, 'n'), c.flags), c.written) << c.description;
        if (!c.written) {
            EXPECT_EQ(errno, ENOSPC) << c.description;
        }
        // Even a failed write leaves whatever part landed, so the size is checked in every case.
        EXPECT_EQ(file_contents(path("/user/file")).size(), c.size_after) << c.description;
    }
    // Files elsewhere are not the file system's.
    EXPECT_TRUE(write_user_file("/tmp/big", std::string(5000, 'n')));
}

}  // namespace
