// imgtool's signatures (made by OpenSSL) against the unit tests' signer and
// the switch's policy: the same bytes, and the same verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/crc32.h"
#include "os/os.h"
#include "rescue/physical_presence.h"
#include "security/signature_policy.h"
#include "support/board_fixture.h"
#include "support/signing.h"
#include "support/tool_run.h"

namespace {

using ::testing::HasSubstr;

// Key directory set at build time; its files are named by key, as <name>_key.private.pem and
// <name>_key.pub.pem.
const std::string kKeys = BOOTMGR_TEST_KEY_DIR;

class ImgtoolSigningTest : public BoardTest {
  protected:
    ChildRun imgtool(const std::string& args) { return run_tool("IMGTOOL", args); }
    // A signed (or, with an empty key name, unsigned) record of the payload made by imgtool.
    std::vector<uint8_t> made_by_imgtool(const std::string& payload, const std::string& key) {
        // Each call overwrites /tmp/payload and /tmp/record. create exits 1 for an unsigned record
        // (the switch's refusal) and 0 for a signed one.
        put("/tmp/payload", payload);
        const std::string sign = key.empty() ? "" : " --sign " + kKeys + "/" + key + "_key.private.pem";
        const ChildRun create = imgtool("create -o " + path("/tmp/record") + " --type app --version 1.0.0.1" + sign +
                                        " " + path("/tmp/payload"));
        EXPECT_EQ(create.status, key.empty() ? 1 : 0) << create.output;
        const std::string bytes = file_contents(path("/tmp/record"));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
};

TEST_F(ImgtoolSigningTest, ItsSignaturesAreTheBytesOfTheTestSigner) {
    const std::string payload(3000, 'p');
    for (const auto& [name, key] :
         {std::pair{"production", TestKey::production}, std::pair{"development", TestKey::development}}) {
        SCOPED_TRACE(name);
        // The key's name doubles as the prefix of its private key file.
        const std::vector<uint8_t> record = made_by_imgtool(payload, name);
        RecordHeader h;
        ASSERT_EQ(decode_record_header(record.data(), &h), HeaderCheck::ok);
        // A signed record's header takes 1024 bytes.
        EXPECT_EQ(h.header_length, 1024u);
        EXPECT_EQ(image_crc32(record.data() + 4, record.size() - 4, kCrcStart), h.crc) << "the CRC covers the entry";
        const uint8_t* signature;
        uint16_t length;
        // Returns 1 when a signature entry is found in the header.
        ASSERT_EQ(find_signature(record.data(), h.header_length, &signature, &length), 1);
        const std::vector<uint8_t> expected =
            test_signature(key, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        // The entry must equal, byte for byte, what the test signer makes from the same key and
        // payload.
        EXPECT_EQ(std::vector<uint8_t>(signature, signature + length), expected);
    }
}

TEST_F(ImgtoolSigningTest, VerifyAgreesWithTheSwitch) {
    const std::string payload = "archive";
    // Flips the payload's last byte and rewrites the CRC in bytes 0 to 3, so the record is sound
    // except for its signature.
    std::vector<uint8_t> tampered = made_by_imgtool(payload, "production");
    tampered.back() ^= 1;
    crypto::store32be(tampered.data(), image_crc32(tampered.data() + 4, tampered.size() - 4, kCrcStart));
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
    };
    // Each record is copied out as it is made, before the next call overwrites /tmp/record.
    const Case cases[] = {
        {"production-signed", made_by_imgtool(payload, "production")},
        {"development-signed", made_by_imgtool(payload, "development")},
        {"tampered", tampered},
        {"unsigned", made_by_imgtool(payload, "")},
    };
    // A production switch knows the production key; a developer's switch (developer-signed root file
    // system) takes the development key as well.
    struct Switch {
        const char* what;
        TestKey root_fs;
        std::string keys;
    };
    // The production switch gets only the production key. The developer switch adds --switch
    // developer and the development key.
    const Switch switches[] = {
        {"production switch", TestKey::production, " --key " + kKeys + "/production_key.pub.pem"},
        {"developer switch", TestKey::development,
         " --switch developer --key " + kKeys + "/production_key.pub.pem --key " + kKeys +
             "/development_key.pub.pem"},
    };
    for (const Switch& s : switches) {
        // The key that signs the root file system is what makes this board a production or a
        // developer switch.
        const std::vector<uint8_t> rfs = make_signed_record(kTypeRootFs, "rfs", s.root_fs);
        put("/dev/mtd-rfs", rfs);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.what) + ", " + c.what);
            put("/tmp/record", c.record);
            const ChildRun tool = imgtool("verify " + path("/tmp/record") + s.keys);
            // Runs in a child to its end. Crypto and the I2C buses are brought up first, and the
            // exit status is imgsign_verifyImage's result, 1 for an accepted record.
            Outcome device = run_to_end([&] {
                CRYPTO_initialize();
                i2c_open_buses();
                os::exit(imgsign_verifyImage(c.record.data(), static_cast<uint32_t>(c.record.size())));
            });
            EXPECT_EQ(tool.status == 0, device.exit_status == 1)
                << "imgtool " << tool.status << ": " << tool.output << "switch " << device.exit_status << ": "
                << device.console;
        }
    }
}

TEST_F(ImgtoolSigningTest, VerifyTellsUnusableInputFromARejectedRecord) {
    const std::string good_key = " --key " + kKeys + "/production_key.pub.pem";
    // Writes PEM armour around a body too short to be a key.
    ASSERT_TRUE(
        sim::write_file(path("/tmp/not-a-key.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    // Status 2 marks unusable input. The cases are: a missing record with or without a key, a key
    // file that holds no key, a private key given where a public one is wanted, and a signed
    // create with --header 2.
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"verify " + path("/tmp/missing") + good_key, 2},
        {"verify " + path("/tmp/missing"), 2},
        {"verify " + path("/tmp/record") + " --key " + path("/tmp/not-a-key.pem"), 2},
        {"verify " + path("/tmp/record") + " --key " + kKeys + "/production_key.private.pem", 2},
        {"create -o " + path("/tmp/r2") + " --type app --version 1.0.0.1 --header 2 --sign " + kKeys +
             "/production_key.private.pem " + path("/tmp/payload"),
         2},
    };
    // Leaves a development-signed /tmp/record and a /tmp/payload in place, so the cases that name
    // them fail on their keys or options, not on a missing file.
    made_by_imgtool("x", "development");
    for (const auto& c : cases) {
        const ChildRun run = imgtool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
    }
    // With a usable production key, the development-signed record gets a verdict rather than an
    // error: status 1, with a good CRC and a failing signature.
    const ChildRun rejected = imgtool("verify " + path("/tmp/record") + good_key);
    EXPECT_EQ(rejected.status, 1) << rejected.output;
    EXPECT_THAT(rejected.output,
                HasSubstr("crc good  signature does not verify with the production key  refused: Image rejected."));
}

}  // namespace
