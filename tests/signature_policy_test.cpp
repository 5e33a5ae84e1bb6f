// The image signature policy, row by row of its decision table, with records
// signed by the test keys; each scenario runs as a fresh process so that the
// developer-images answer is decided anew, as at a power-on.
#include "security/signature_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "hw/i2c.h"
#include "image/record_writer.h"
#include "os/os.h"
#include "rescue/physical_presence.h"
#include "security/key_store.h"
#include "support/board_fixture.h"
#include "support/images.h"
#include "support/signing.h"
#include "system/boot_settings.h"
#include "system/paths.h"

namespace {

// These bytes are the payload of every record in the file, and the signature covers only them.
const std::string kPayload = "application archive bytes";
const std::string kVerified = " Image signature verified. ";
const std::string kRejected = " Image rejected. ";
// The no-signature text ends in a line end, while the verified and rejected texts are framed by
// spaces with none.
const std::string kNoSignature = " Image rejected as it has no signature\n";
const std::string kDevNote = "\nNOTE - developer images operational. Checking developer keys....\n";
const std::string kLowNote = "\nNOTE - low security mode is operational. Checking developer keys....\n";
const std::string kAllFailed =
    "\nWARNING: All checks failed but you are running developer images and are in low security mode\n";
const std::string kUnsignedWarning =
    "\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n";
const std::string kAnyway = "Install image anyway? y/N? ";

// unsigned_v1 and unsigned_v3 differ only in record version. A version 3 record built by
// make_record has no signature entry.
enum class Image { production, development, neither, unsigned_v1, unsigned_v3 };
enum class RootFs { production, development, no_header };

std::vector<uint8_t> image_of(Image kind) {
    switch (kind) {
        case Image::production:
            return make_signed_record(kTypeApplication, kPayload, TestKey::production);
        case Image::development:
            return make_signed_record(kTypeApplication, kPayload, TestKey::development);
        // The payload is the record's last bytes, so flipping the final bit changes the signed
        // data and the production signature no longer matches.
        case Image::neither: {  // a production signature over other bytes
            std::vector<uint8_t> r = make_signed_record(kTypeApplication, kPayload, TestKey::production);
            r.back() ^= 1;
            return r;
        }
        case Image::unsigned_v1:
            return make_record(kTypeApplication, kPayload, 1);
        case Image::unsigned_v3:
            return make_record(kTypeApplication, kPayload, 3);
    }
    // This is reached only for a value outside the enum.
    return {};
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class SignaturePolicyTest : public BoardTest {
  protected:
    void root_fs(RootFs kind) {
        // An empty partition reads as erased flash. The policy treats it as developer images, as
        // the table rows show.
        std::string bytes;  // an empty partition reads as erased flash: no header
        if (kind != RootFs::no_header)
            bytes =
                as_text(make_signed_record(kTypeRootFs, "root file system",
                                           kind == RootFs::production ? TestKey::production : TestKey::development));
        put("/dev/mtd-rfs", bytes);
    }
    void low_security(bool on) {
        // Only switches the mode on. Callers that need it off must remove the marker, as the table
        // loop does.
        if (on) {
            put(kLowsecMarkerPath, "wexlinor\n");
        }
    }
    // The policy's answer for the record as a new process gives it.
    Outcome verify(const std::vector<uint8_t>& record) { return verify(record.data(), record.size()); }
    // The record is checked in a new process with crypto and I2C brought up first.
    // imgsign_verifyImage's answer becomes the exit status: 1 accepts, 0 rejects.
    Outcome verify(const uint8_t* record, size_t length) {
        return run_to_end([&] {
            CRYPTO_initialize();
            i2c_open_buses();
            os::exit(imgsign_verifyImage(record, static_cast<uint32_t>(length)));
        });
    }
};

TEST_F(SignaturePolicyTest, TheDecisionTableRowByRow) {
    struct Row {
        const char* what;
        Image image;
        RootFs root_fs;
        bool low;
        const char* key;  // typed at a question
        int result;
        std::string console;
    };
    // Pattern: an unsigned image is asked about only when both relaxations hold. A development
    // signature is accepted under either relaxation, and a failed check is asked about only when
    // both hold. Note that "Y" counts as yes.
    const Row rows[] = {
        {"unsigned, both hold, yes", Image::unsigned_v1, RootFs::no_header, true, "y", 1,
         kUnsignedWarning + kAnyway + "y\n"},
        {"unsigned (no tag-3 entry), both hold, no", Image::unsigned_v3, RootFs::no_header, true, "n", 0,
         kUnsignedWarning + kAnyway + "n\n"},
        {"unsigned, only low security", Image::unsigned_v1, RootFs::production, true, "", 0, kNoSignature},
        {"unsigned, only developer images", Image::unsigned_v3, RootFs::development, false, "", 0, kNoSignature},
        {"production signature", Image::production, RootFs::production, false, "", 1, kVerified},
        {"not production, neither relaxation", Image::development, RootFs::production, false, "", 0, kRejected},
        {"development signature, developer images", Image::development, RootFs::development, false, "", 1,
         kDevNote + kVerified},
        {"development signature, low security", Image::development, RootFs::production, true, "", 1,
         kLowNote + kVerified},
        {"no key verifies, developer images only", Image::neither, RootFs::no_header, false, "", 0,
         kDevNote + kRejected},
        {"no key verifies, low security only", Image::neither, RootFs::production, true, "", 0, kLowNote + kRejected},
        {"no key verifies, both, yes", Image::neither, RootFs::development, true, "Y", 1,
         kDevNote + kAllFailed + kAnyway + "Y\n" + kVerified},
        {"no key verifies, both, anything else", Image::neither, RootFs::development, true, "x", 0,
         kDevNote + kAllFailed + kAnyway + "x\n" + kRejected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reattach();  // a fresh console script
        // A no_header or development root file system means developer images, and a production one
        // means neither.
        root_fs(row.root_fs);
        ::unlink(path(kLowsecMarkerPath).c_str());
        low_security(row.low);
        // Rows with no question script an empty key, which is never read.
        sim::script_input(0, row.key);
        Outcome out = verify(image_of(row.image));
        EXPECT_EQ(out.exit_status, row.result);
        EXPECT_EQ(out.console, row.console);
    }
}

TEST_F(SignaturePolicyTest, KeysThatCannotBeLoadedRejectWithoutAClosingLine) {
    // The production key file grown past the limit: nothing else is said.
    put(kProductionKeyPath, std::string(501, 'x'));
    // 501 bytes is one over the 500-byte limit. The load error is the only output, and there is no
    // closing verified or rejected line.
    Outcome out = verify(image_of(Image::production));
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, "ERROR loading key as length too long 501 > 500\n");

    ::unlink(path(kProductionKeyPath).c_str());
    // The 483-byte development key fails after the developer-images note. Its message ends the
    // check without a line end or a rejection line.
    put(kDevelopmentKeyPath, std::string(480, 'x') + "cut");
    root_fs(RootFs::no_header);
    out = verify(image_of(Image::development));
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, kDevNote + "Input data is not AES size correct");
}

TEST_F(SignaturePolicyTest, TheBootLoaderOverrideNotesItselfAtEveryQuery) {
    root_fs(RootFs::production);
    Outcome out = run_to_end([&] {
        CRYPTO_initialize();
        i2c_open_buses();
        // The boot setting is forced on without reading it. The note prints once per relaxation
        // query, twice here.
        boot_settings.lowsec = 1;
        const std::vector<uint8_t> record = image_of(Image::unsigned_v1);
        os::exit(imgsign_verifyImage(record.data(), static_cast<uint32_t>(record.size())));
    });
    const std::string note = "NOTE: Uboot low security mode override enabled\n";
    EXPECT_EQ(out.exit_status, 0);
    // The override counts as low security only. With a production root file system there are no
    // developer images, so the unsigned image is simply rejected.
    EXPECT_EQ(out.console, note + note + kNoSignature);
}

TEST_F(SignaturePolicyTest, WhatTheSignatureCoversAndWhichEntryCounts) {
    root_fs(RootFs::production);
    const std::vector<uint8_t> payload(kPayload.begin(), kPayload.end());
    // The signature is made over the payload alone, which is why header bytes can change without
    // breaking it.
    const auto sign = [&](TestKey key) { return signature_entry(test_signature(key, payload.data(), payload.size())); };
    std::vector<uint8_t> bad = sign(TestKey::production);
    // Flipping the top bit of the signature's last byte gives an entry of the right size that
    // fails to verify.
    bad.back() ^= 0x80;
    const auto with_entries = [&](std::vector<HeaderEntryValue> entries) {
        // Builds a version 3 record with the given entries in order, so the tests can place
        // duplicate and unknown tags.
        return build_record(kTypeApplication, 0x01000000, 3, entries, payload.data(),
                            static_cast<uint32_t>(payload.size()));
    };
    std::vector<uint8_t> reversed = make_signed_record(kTypeApplication, kPayload, TestKey::production);
    // Overwrites the 32-bit marker at offset 16. The record then no longer reads as version 3 and
    // counts as unsigned.
    crypto::store32be(reversed.data() + 16, 0x33524448);  // "3RDH"
    std::vector<uint8_t> header_changed = make_signed_record(kTypeApplication, kPayload, TestKey::production);
    header_changed[12] ^= 0xFF;  // the version: outside the signed bytes
    std::vector<uint8_t> payload_changed = make_signed_record(kTypeApplication, kPayload, TestKey::production);
    // The payload starts at the record's size minus its length, so this flips its first byte.
    payload_changed[payload_changed.size() - kPayload.size()] ^= 0x01;

    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        std::string console;
    };
    const Case cases[] = {
        {"the last of two signature entries counts (good)", with_entries({{3, bad}, {3, sign(TestKey::production)}}),
         kVerified},
        {"the last of two signature entries counts (bad)", with_entries({{3, sign(TestKey::production)}, {3, bad}}),
         kRejected},
        {"other entries are stepped over", with_entries({{4, {1, 2}}, {3, sign(TestKey::production)}, {9, {}}}),
         kVerified},
        {"the marker reversed is no version 3 header", reversed, kNoSignature},
        {"a changed header leaves the signature good", header_changed, kVerified},
        {"a changed payload byte breaks it", payload_changed, kRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = verify(c.record);
        EXPECT_EQ(out.console, c.console);
        // Each case expects status 1 exactly when the verified text is printed.
        EXPECT_EQ(out.exit_status, c.console == kVerified ? 1 : 0);
    }
}

TEST_F(SignaturePolicyTest, HeadersThatDoNotFitTheRecordAreRejectedUnread) {
    // Both relaxations hold. Had any malformed header fallen through to the relaxed checks, a
    // question would appear instead of a plain rejection.
    root_fs(RootFs::development);  // with low security too, no question may come from a malformed header
    low_security(true);
    const std::vector<uint8_t> good = make_signed_record(kTypeApplication, kPayload, TestKey::production);
    // The 16-bit header length at offset 22 bounds every entry below.
    const uint32_t h = crypto::load16be(good.data() + 22);

    std::vector<uint8_t> zero_entry = good;
    crypto::store16be(zero_entry.data() + 26, 0);  // the signature entry's length
    std::vector<uint8_t> entry_past_header = good;
    // This is one byte more than the h - 24 bytes that follow offset 24 in the header.
    crypto::store16be(entry_past_header.data() + 26, static_cast<uint16_t>(h - 24 + 1));
    std::vector<uint8_t> signature_past_entry = good;
    // A 257-byte signature cannot fit in the entry it sits in.
    crypto::store16be(signature_past_entry.data() + 28, 257);
    std::vector<uint8_t> header_past_record = good;
    // The header length claims one byte more than the whole record.
    crypto::store16be(header_past_record.data() + 22, static_cast<uint16_t>(good.size() + 1));

    struct Case {
        const char* what;
        const std::vector<uint8_t>* record;
        size_t length;  // what the caller holds of it
    };
    const Case cases[] = {
        {"an entry of length 0", &zero_entry, good.size()},
        {"an entry running past the header", &entry_past_header, good.size()},
        {"a signature running past its entry", &signature_past_entry, good.size()},
        {"a header length beyond the record", &header_past_record, good.size()},
        {"a payload that runs past what is held", &good, good.size() - 1},
        {"less than the first 24 bytes of a version 3 record", &good, 23},
    };
    // Every malformed case must be rejected with the plain text and status 0, never with a
    // question.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy, so that a read past it shows under the address sanitizer.
        const std::vector<uint8_t> held(c.record->begin(), c.record->begin() + static_cast<long>(c.length));
        Outcome out = verify(held.data(), held.size());
        EXPECT_EQ(out.exit_status, 0);
        EXPECT_EQ(out.console, kRejected);
    }
}

TEST_F(SignaturePolicyTest, TheDeveloperImagesAnswerIsKeptOnceKnown) {
    struct Step {
        RootFs root_fs;
        bool no_signature;  // a version 3 root file system header without a signature
    };
    Outcome out = run_to_end([&] {
        CRYPTO_initialize();
        i2c_open_buses();
        std::string answers;
        for (const Step s :
             {Step{RootFs::development, true}, Step{RootFs::development, false}, Step{RootFs::production, false}}) {
            // A version 3 header with no signature does not count as developer images, and that
            // answer is not kept.
            if (s.no_signature)
                sim::write_file(path("/dev/mtd-rfs"), as_text(make_record(kTypeRootFs, "rfs", 3)));
            else
                root_fs(s.root_fs);
            // The three answers are collected in one process, so any kept answer shows in the
            // later queries.
            answers += std::to_string(imgsign_isDeveloperImages());
        }
        os::printf("%s", answers.c_str());
        os::exit(0);
    });
    // Without a signature: 0, not kept; then the development signature: 1, kept even when the partition changes.
    EXPECT_EQ(out.console, "011");

    // Each check runs in a new process, so nothing is kept between them: an empty or development
    // partition gives 1, a production one gives 0, and nothing is printed.
    const RootFs kinds[] = {RootFs::no_header, RootFs::development, RootFs::production};
    const int expected[] = {1, 1, 0};
    for (int i = 0; i < 3; ++i) {
        root_fs(kinds[i]);
        out = run_to_end([] {
            CRYPTO_initialize();
            i2c_open_buses();
            os::exit(imgsign_isDeveloperImages());
        });
        EXPECT_EQ(out.exit_status, expected[i]) << i;
        EXPECT_EQ(out.console, "");
    }
}

}  // namespace
