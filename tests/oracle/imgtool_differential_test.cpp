// imgtool's verdict against the switch's installer on the same bytes: containers mutated in their
// lengths, header versions, markers, signature entries, records, ends and padding, on switches of
// each kind. Any difference is a bug in one of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "image/container.h"
#include "image/crc32.h"
#include "image/record_writer.h"
#include "install/installer.h"
#include "support/board_fixture.h"
#include "support/bytes.h"
#include "support/images.h"
#include "support/signing.h"
#include "support/tool_run.h"

namespace {

using ::testing::HasSubstr;

// Key directory set at build time; verify hands imgtool both public keys from it on every run.
const std::string kKeys = BOOTMGR_TEST_KEY_DIR;

// Fills deterministically: byte i is seed + 7·i cut to a char, so seed 1 gives 1, 8, 15, 22 and so
// on. The differing seeds keep each record's payload, and so its signature, apart from the
// others'.
std::string pattern(size_t n, char seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

// Rewrites the big-endian CRC in bytes 0 to 3 over every byte after them, starting from kCrcStart.
// A mutated length, header or payload then reaches the check it aims at instead of failing on the
// CRC first. The record must hold at least 4 bytes.
void recrc(Bytes& record) {
    crypto::store32be(record.data(), image_crc32(record.data() + 4, record.size() - 4, kCrcStart));
}

// The records the mutations start from: small enough for the test board's 256 KiB partitions.
struct Records {
    // Only kernel, app and app_development carry signatures; the rest go through make_record. Each
    // record gets its own pattern seed and last argument, so no two records are byte-equal.
    Bytes kernel = make_signed_record(kTypeKernel, pattern(3000, 1), TestKey::production, 0x01000001);
    Bytes app = make_signed_record(kTypeApplication, pattern(2000, 2), TestKey::production, 0x01000002);
    Bytes app_development = make_signed_record(kTypeApplication, pattern(2000, 3), TestKey::development, 0x01000003);
    Bytes app_unsigned = make_record(kTypeApplication, pattern(2000, 4), 3, 0x01000004);
    Bytes boot_loader = make_record(kTypeBootLoader, pattern(1024, 5), 2, 0x01000005);
    Bytes diagnostics = make_record(kTypeDiagnostics, pattern(700, 6), 1, 0x01000006);
    Bytes velta = make_record(kTypeVelta, pattern(500, 7), 1, 0x01000007);
    Bytes type7 = make_record(0x07706774, pattern(300, 8), 1, 0x01000008);
};

// A copy of the record with a change, the CRC made to match again or not.
Bytes changed(Bytes record, const std::function<void(Bytes&)>& change, bool keep_crc_matching) {
    // The record arrives by value, so the caller's copy stays as it was. A null change only
    // refreshes the CRC, which is how "len one less, CRC matching" uses it.
    if (change) change(record);
    if (keep_crc_matching) recrc(record);
    return record;
}

// A signed application whose header holds two signature entries: the last counts.
Bytes two_signatures(bool last_good) {
    // The good entry signs the whole payload and the bad one all but its last byte. Both parse as
    // signatures and only verification tells them apart; last_good puts the good one second.
    const std::string payload = pattern(2000, 2);
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    const Bytes good = signature_entry(test_signature(TestKey::production, bytes, payload.size()));
    const Bytes bad = signature_entry(test_signature(TestKey::production, bytes, payload.size() - 1));
    return build_record(kTypeApplication, 0x01000009, 3,
                        {{kSignatureTag, last_good ? bad : good}, {kSignatureTag, last_good ? good : bad}}, bytes,
                        static_cast<uint32_t>(payload.size()));
}

// Cases with every_switch false run only on the production switch, where neither the developer
// root file system nor low security applies.
struct Mutation {
    const char* description;
    Bytes container;
    bool every_switch;  // the signature decides: tried on every kind of switch
};

std::vector<Mutation> mutations() {
    // Built again on each call, and the test calls this once per switch.
    const Records r;
    // The base container is a production-signed kernel followed by an application, which later
    // cases extend, cut or damage.
    const Bytes sound = concat({r.kernel, r.app});
    Bytes wide_version = r.diagnostics;
    wide_version[8] |= 0x80;  // bit 31 of magic: version 2, its header length from bytes 18 and 19
    // Sets the length field, bytes 4 to 7, near the top of the 32-bit range, so adding it to the
    // record's offset can wrap. With the CRC refreshed, only the length is wrong.
    const Bytes huge_len = changed(r.kernel, [](Bytes& b) { crypto::store32be(b.data() + 4, 0xFFFFFFF0); }, true);
    const Bytes long_len = changed(r.app, [](Bytes& b) { crypto::store32be(b.data() + 4, 0x7FFFFFFF); }, true);
    // Unlike changed, this leaves the CRC as it was, and the CRC covers the length field. "len one
    // more" and "len one less" are therefore wrong in two ways; the "CRC matching" case refreshes
    // the CRC.
    const auto len_by = [](Bytes b, int by) {
        crypto::store32be(b.data() + 4, crypto::load32be(b.data() + 4) + by);
        return b;
    };
    // Bytes 16 to 19 of the header hold the HDR3 marker, so changing the last byte makes it HDR4
    // while the CRC still matches.
    const Bytes no_marker = changed(r.app, [](Bytes& b) { b[19] = '4'; }, true);
    // A version 1 record whose payload starts with the marker: a reader must not take payload
    // bytes for a version 3 header.
    const Bytes marker_in_payload = make_record(kTypeDiagnostics, "HDR3" + std::string(40, '\0') + pattern(300, 9), 1);
    // Sets the version 2 bit and zeroes the header length in bytes 18 and 19.
    const Bytes zero_header = changed(
        r.diagnostics,
        [](Bytes& b) {
            b[8] |= 0x80;
            b[18] = b[19] = 0;
        },
        true);
    // Sets the 16-bit length at bytes 26 and 27 of the application's header to 0.
    const Bytes entry_of_zero = changed(r.app, [](Bytes& b) { crypto::store16be(b.data() + 26, 0); }, true);
    // Byte 15 is the last byte of the record's id, which the boot loader's version block repeats.
    // After the flip the two no longer match, while the CRC still does.
    const Bytes block_changed = changed(r.boot_loader, [](Bytes& b) { b[15] ^= 1; }, true);  // id, not the block's
    // A 200-byte payload ends before the version block, which sits at offset 240 of the payload.
    const Bytes short_boot_loader = make_record(kTypeBootLoader, pattern(200, 10), 1);
    // Flips the payload's last byte and refreshes the CRC, so only the signature can catch it.
    const Bytes tampered = changed(r.app, [](Bytes& b) { b.back() ^= 1; }, true);
    // The payload alone is 0x40000 - 15 bytes, measured against the board's 256 KiB (0x40000-byte)
    // partitions.
    const Bytes device_tree_over = make_record(kTypeDeviceTree, pattern(0x40000 - 15, 11), 1);
    // Returns the first keep bytes of the sound container; keep must not exceed its size.
    auto cut = [&](size_t keep) { return Bytes(sound.begin(), sound.begin() + static_cast<long>(keep)); };
    auto with = [&](const Bytes& tail) { return concat({sound, tail}); };
    // "cut inside the second header" keeps the whole kernel plus 20 bytes of the application's
    // header. Only cases whose verdict the signature decides are marked for every switch.
    return {
        {"sound", sound, true},
        {"every type", concat({r.boot_loader, r.kernel, r.diagnostics, r.velta, r.app}), false},
        {"trailing erased flash", with(Bytes(1024, 0xFF)), false},
        {"trailing zeros", with(Bytes(100, 0x00)), false},
        {"trailing XMODEM pads", with(Bytes(128, 0x1A)), false},
        {"padding, then more", with(concat({Bytes(100, 0xFF), Bytes{'j', 'u', 'n', 'k'}})), false},
        {"padding shorter than a header", with(Bytes(10, 0xFF)), false},
        {"a fragment", with(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false},
        {"len one more", concat({r.kernel, len_by(r.app, 1)}), false},
        {"len one less", concat({r.kernel, len_by(r.app, -1)}), false},
        {"len one less, CRC matching", concat({r.kernel, changed(len_by(r.app, -1), nullptr, true)}), false},
        {"len wraps", concat({huge_len, r.app}), false},
        {"len beyond the file", concat({r.kernel, long_len}), false},
        {"bit 31 set on a version 1 header", concat({wide_version, r.kernel}), false},
        {"HDR3 marker broken", no_marker, true},
        {"HDR3 at the start of a version 1 payload", marker_in_payload, false},
        {"header length 0", concat({zero_header, r.app}), false},
        {"a header entry of length 0", entry_of_zero, false},
        {"two signatures, the last good", two_signatures(true), false},
        {"two signatures, the last bad", two_signatures(false), false},
        {"a record twice", concat({r.kernel, r.app, r.app}), false},
        {"a type 7 between", concat({r.kernel, r.type7, r.app}), false},
        {"only a type 7", r.type7, false},
        {"cut inside the second header", cut(r.kernel.size() + 20), false},
        {"cut inside the second payload", cut(sound.size() - 1), false},
        {"cut inside the first record", cut(100), false},
        {"empty", {}, false},
        {"boot loader whose version block does not match", block_changed, false},
        {"boot loader too short for its version block", short_boot_loader, false},
        {"device tree one byte over its limit", device_tree_over, false},
        {"signed with the development key", r.app_development, true},
        {"unsigned", r.app_unsigned, true},
        {"signed, payload changed", tampered, true},
    };
}

// developer gives the switch an unsigned root file system; low_security gives it the /tmp/lowsec
// file.
struct Switch {
    const char* kind;
    bool developer;
    bool low_security;
};

class ImgtoolDifferentialTest : public BoardTest {
  protected:
    // Both public keys are passed on every run, so only the --switch kind differs between
    // switches. The container is the same /tmp/image the installer reads.
    ChildRun verify(const std::string& kind) {
        return run_tool("IMGTOOL", "verify --switch " + kind + " --key " + kKeys + "/production_key.pub.pem --key " +
                                       kKeys + "/development_key.pub.pem " + path("/tmp/image"));
    }
    // A switch of the kind: its root file system production-signed or not, /tmp/lowsec or not.
    void make_switch(const Switch& s) {
        put("/dev/mtd-rfs", s.developer ? make_record(kTypeRootFs, "rfs", 1)
                                        : make_signed_record(kTypeRootFs, "rfs", TestKey::production));
        // The marker is removed when not wanted, because the board's files carry over from the
        // previous switch in the loop.
        if (s.low_security)
            put("/tmp/lowsec", "");
        else
            ::unlink(path("/tmp/lowsec").c_str());
    }
};

// The first refusal imgtool names, in the installer's words: up to a reason in brackets.
std::string first_refusal(const std::string& output) {
    // "  refused: " with two leading spaces is the refusal printed after a record's fields. When
    // an "  asks: " comes before it, imgtool expects the installer's question rather than a
    // refusal, so the prompt text is returned.
    size_t at = output.find("  refused: ");
    const size_t asks = output.find("  asks: ");
    if (asks < at) return "Install image anyway?";
    // Falls back to a refusal without the two leading spaces; with no refusal at all the result is
    // empty.
    if (at == std::string::npos) at = output.find("refused: ");
    if (at == std::string::npos) return "";
    // The reason runs from after "refused: " to the end of the line, cut at " (". For example, "
    // refused: Image rejected as it has no signature\n" gives "Image rejected as it has no
    // signature".
    const size_t from = output.find(": ", at) + 2;
    std::string reason = output.substr(from, output.find('\n', from) - from);
    return reason.substr(0, reason.find(" ("));
}

TEST_F(ImgtoolDifferentialTest, ImgtoolAndTheInstallerGiveTheSameVerdict) {
    // The four kinds: both, either or neither of the developer root file system and the low
    // security marker.
    const Switch switches[] = {
        {"production", false, false},
        {"developer", true, false},
        {"low-security", false, true},
        {"developer,low-security", true, true},
    };
    for (const Switch& s : switches) {
        make_switch(s);
        for (const Mutation& m : mutations()) {
            // Adding the two bools counts the flags that are set, so any non-production switch
            // skips the cases not marked every_switch.
            if (!m.every_switch && s.developer + s.low_security > 0) continue;
            SCOPED_TRACE(std::string(s.kind) + " switch: " + m.description);
            put("/tmp/image", m.container);
            const ChildRun tool = verify(s.kind);
            // The installer reads the same bytes, and its exit status 1 is an acceptance, paired
            // with imgtool's status 0.
            const Outcome device = run_started([] { return install_image_file("/tmp/image", 0, 1); });
            // Status 2 means imgtool could not judge the input at all, which would leave no
            // verdict to compare.
            ASSERT_TRUE(tool.status == 0 || tool.status == 1) << tool.output;
            EXPECT_EQ(tool.status == 0, device.exit_status == 1)
                << "imgtool " << tool.status << ":\n"
                << tool.output << "installer " << device.exit_status << ":\n"
                << device.console;
            // On a refusal, the installer's console must contain the reason imgtool names, so the
            // two agree on why as well as whether.
            if (tool.status == 1) {
                EXPECT_THAT(device.console, HasSubstr(first_refusal(tool.output))) << tool.output;
            }
        }
    }
}

}  // namespace
