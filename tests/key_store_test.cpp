// The key store on a simulated board: key files made from the built-in keys
// under the unit's serial number, the unset and unreadable serial, the size
// limits of a key file, files that hold no key, and the cipher operations themselves.
#include "security/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/crypto_init.h"
#include "hw/i2c.h"
#include "security/builtin_keys.h"
#include "sim/eeprom.h"
#include "support/board_fixture.h"
#include "support/host.h"
#include "system/paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passed with length 12, so the array's own trailing NUL is not part of the key material.
const unsigned char kSerial[] = "SIM000000001";  // a new board's serial number

// Takes blob.length bytes without stopping at a NUL, so a length that counts the terminator shows
// up in comparisons.
std::string blob_text(const KeyBlob& blob) {
    return std::string(reinterpret_cast<const char*>(blob.text), blob.length);
}

class KeyStoreTest : public BusesTest {
  protected:
    // As at start-up: the key check decodes keys, which needs the library's tables.
    void SetUp() override {
        BusesTest::SetUp();
        CRYPTO_initialize();
    }
    // Writes the serial field of the simulated EEPROM. An empty value is the unset serial of the
    // zero-serial test.
    void set_serial(const std::string& value) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), "serial", value, &error)) << error;
    }
    // A key file of the text, NUL and zero padding, encrypted as the switch does.
    void write_key_file(const char* switch_path, const std::string& text) {
        int length = 0;
        auto cipher = imgsign_encrypt(kSerial, 12, reinterpret_cast<const unsigned char*>(text.c_str()),
                                      static_cast<int>(text.size() + 1), &length);
        ASSERT_TRUE(cipher);
        put(switch_path, std::string(reinterpret_cast<char*>(cipher.get()), length));
    }
};

// Both key files are created from the built-in keys. The built-in key is 451 bytes with its NUL,
// and padded to the next multiple of 16 that gives 464 bytes. No readable PUBLIC KEY text shows
// the files are encrypted.
TEST_F(KeyStoreTest, FirstStartWithASerialCreatesBothFilesAndLoadsThemBack) {
    EXPECT_EQ(imgsign_checkKeys(), 1);
    EXPECT_EQ(console(), "");
    for (const char* key_path : {kProductionKeyPath, kDevelopmentKeyPath}) {
        const std::string file = file_contents(path(key_path));
        EXPECT_EQ(file.size(), 464u) << key_path;
        EXPECT_THAT(file, Not(HasSubstr("PUBLIC KEY"))) << "stored in clear: " << key_path;
    }
    KeyBlob blob;
    ASSERT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 1);
    EXPECT_EQ(blob_text(blob), std::string(kBuiltinProductionKey));
    ASSERT_EQ(imgsign_loadKey(&blob, kDevelopmentKeyPath), 1);
    EXPECT_EQ(blob_text(blob), std::string(kBuiltinDevelopmentKey));
    EXPECT_NE(std::string(kBuiltinProductionKey), std::string(kBuiltinDevelopmentKey));
}

TEST_F(KeyStoreTest, AZeroSerialUsesTheBuiltInKeysAndTouchesNoFile) {
    set_serial("");
    KeyBlob blob;
    ASSERT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 1);
    // 451 counts the NUL at the end, which the memcmp over kBuiltinKeySize confirms.
    EXPECT_EQ(blob.length, 451);
    EXPECT_EQ(std::memcmp(blob.text, kBuiltinProductionKey, kBuiltinKeySize), 0);  // the NUL comes along
    EXPECT_EQ(imgsign_checkKeys(), 1);
    EXPECT_EQ(imgsign_loadKey(&blob, "/user/other_key.pub.pem"), 0);
    const std::string warning = "WARNING: Serial # not set on this unit. Built in keys must be used\n";
    // Every call that consults the unset serial warns again, and no key file is written.
    EXPECT_EQ(console(), warning + warning + warning + warning);
    EXPECT_FALSE(exists(kProductionKeyPath));
    EXPECT_FALSE(exists(kDevelopmentKeyPath));
}

TEST_F(KeyStoreTest, AnUnreadableSerialUsesTheBuiltInKeysAndMakesNoFile) {
    set("fault.i2c-0.0x54.absent", "1");
    EXPECT_EQ(imgsign_checkKeys(), 1);
    const std::string warning = "WARNING: Serial # could not be read on this unit. Built in keys must be used\n";
    EXPECT_THAT(console(), HasSubstr(warning));
    EXPECT_FALSE(exists(kProductionKeyPath));
    EXPECT_FALSE(exists(kDevelopmentKeyPath));
    KeyBlob blob;
    ASSERT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 1);
    EXPECT_EQ(blob_text(blob), std::string(kBuiltinProductionKey));
}

TEST_F(KeyStoreTest, AFileKeyedWithTheFillStillLoadsWhileTheSerialCannotBeRead) {
    set("fault.i2c-0.0x54.absent", "1");
    // The file is encrypted with this fixed 12-byte material instead of a serial. Getting the
    // development key from the production path proves the file was decrypted, not replaced by a
    // built-in key, and the file is left unchanged.
    int length = 0;
    auto cipher = imgsign_encrypt(reinterpret_cast<const unsigned char*>("plinkvestrow"), 12,
                                  reinterpret_cast<const unsigned char*>(kBuiltinDevelopmentKey), kBuiltinKeySize,
                                  &length);
    ASSERT_TRUE(cipher);
    const std::string file(reinterpret_cast<char*>(cipher.get()), length);
    put(kProductionKeyPath, file);
    KeyBlob blob;
    ASSERT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 1);
    EXPECT_EQ(blob_text(blob), std::string(kBuiltinDevelopmentKey));
    EXPECT_THAT(console(), Not(HasSubstr("WARNING: Serial")));
    EXPECT_EQ(file_contents(path(kProductionKeyPath)), file);
}

TEST_F(KeyStoreTest, KeyFileSizesAtTheLimitAndFilesWithNoKey) {
    struct Case {
        const char* what;
        std::string file;  // the key file as stored
        int loads;
        const char* says;
        bool made_again;  // from the built-in key, for the next load; otherwise left as it is
    };
    // The built-in key with blank lines after it: 495 characters, a NUL, 496 bytes encrypted.
    const std::string text495 = std::string(kBuiltinProductionKey) + std::string(495 - kBuiltinKeyLength, '\n');
    // 496 is a multiple of 16, so encryption adds no padding block. The KeyCipher test's 464-in,
    // 464-out case shows the same.
    int length = 0;
    auto cipher = imgsign_encrypt(kSerial, 12, reinterpret_cast<const unsigned char*>(text495.c_str()), 496, &length);
    ASSERT_EQ(length, 496);
    const std::string largest(reinterpret_cast<char*>(cipher.get()), 496);
    // 500 is the size limit, but 500 is no multiple of 16, so decryption refuses it. 501 fails the
    // size check first. An empty file silently loads nothing and is remade. A 48-byte prefix
    // decrypts to text that holds no key, and the file is kept.
    const Case cases[] = {
        {"496 bytes: the largest that loads", largest, 1, "", false},
        {"500 bytes: passes the size check, not the decryption", largest + "abcd", 0,
         "Input data is not AES size correct", false},
        {"501 bytes: too long", largest + "abcde", 0, "ERROR loading key as length too long 501 > 500\n", false},
        {"empty file: no key at all", "", 0, "", true},
        {"a text that is no key", largest.substr(0, 48), 0,
         "ERROR - key file /user/production_key.pub.pem does not decode on this unit. Left as it is\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(kProductionKeyPath, c.file);
        sim::clear_console_output();
        KeyBlob blob;
        EXPECT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), c.loads);
        EXPECT_EQ(console(), c.says);
        if (c.loads) {
            // The loaded length is 495, because the decrypted text stops at the NUL that follows
            // the 495 characters.
            EXPECT_EQ(blob_text(blob), text495);
        }
        if (!c.made_again) {
            EXPECT_EQ(file_contents(path(kProductionKeyPath)), c.file);
            continue;
        }
        // The remade file has the size of a built-in key file, and the next load returns the
        // production key.
        EXPECT_EQ(file_contents(path(kProductionKeyPath)).size(), 464u);
        ASSERT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 1);
        EXPECT_EQ(blob_text(blob), std::string(kBuiltinProductionKey));
    }
}

TEST_F(KeyStoreTest, AMissingFileThatCannotBeCreatedFailsTheLoad) {
    // With no /user, the missing key file cannot be created, so the load fails. checkKeys prints
    // the same two lines once more and then stops at the production key.
    remove_tree(path("/user"));  // /user not mounted
    KeyBlob blob;
    EXPECT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 0);
    EXPECT_EQ(imgsign_checkKeys(), 0);
    const std::string failure = "ERROR creating file /user/production_key.pub.pem\nERROR - unable to find system key\n";
    EXPECT_EQ(console(), failure + failure);  // the check stops at the production key
}

TEST_F(KeyStoreTest, OnlyTheTwoKeyPathsAreUnderstood) {
    KeyBlob blob;
    EXPECT_EQ(imgsign_loadKey(&blob, "/user/other_key.pub.pem"), 0);
    EXPECT_EQ(console(), "ERROR - unable to find system key\n");
    EXPECT_FALSE(exists("/user/other_key.pub.pem"));
    // Such a file that exists and decrypts loads like any other.
    write_key_file("/user/other_key.pub.pem", "other key");
    ASSERT_EQ(imgsign_loadKey(&blob, "/user/other_key.pub.pem"), 1);
    EXPECT_EQ(blob_text(blob), "other key");
    // A null blob is refused even for a path that would load.
    EXPECT_EQ(imgsign_loadKey(nullptr, kProductionKeyPath), 0);
}

TEST_F(KeyStoreTest, AFileFromAnotherUnitIsLeftAsItIs) {
    write_key_file(kProductionKeyPath, kBuiltinProductionKey);
    const std::string file = file_contents(path(kProductionKeyPath));
    // The file was encrypted under kSerial, and the serial is now different.
    set_serial("SIM000000002");
    KeyBlob blob;
    // Decryption under other key material gives meaningless bytes, which hold no key; the file
    // may still hold the unit's own key, which no built-in key replaces.
    for (int load = 0; load < 2; ++load) EXPECT_EQ(imgsign_loadKey(&blob, kProductionKeyPath), 0);
    const std::string error =
        "ERROR - key file /user/production_key.pub.pem does not decode on this unit. Left as it is\n";
    EXPECT_EQ(console(), error + error);
    EXPECT_EQ(file_contents(path(kProductionKeyPath)), file);
}

TEST(KeyCipher, PaddingAndTheTextBeforeTheFirstZero) {
    const unsigned char material[] = "0123456789ab";
    struct Case {
        int in;
        int out;
    };
    // Lengths are padded to the next multiple of 16 (452 to 464, 1 to 16). An exact multiple gets
    // no extra block, and 0 gives 0. The x-filled text has no zero byte, so the decrypted length
    // equals the input length.
    for (const Case c : {Case{452, 464}, Case{464, 464}, Case{1, 16}, Case{0, 0}}) {
        std::string text(static_cast<size_t>(c.in), 'x');
        int length = -1;
        auto cipher = imgsign_encrypt(material, 12, reinterpret_cast<const unsigned char*>(text.data()), c.in, &length);
        ASSERT_TRUE(cipher) << c.in;
        EXPECT_EQ(length, c.out) << c.in;
        int text_length = -1;
        auto plain = imgsign_decrypt(material, 12, cipher.get(), length, &text_length);
        ASSERT_TRUE(plain) << c.in;
        EXPECT_EQ(text_length, c.in) << "no zero byte: the whole buffer counts when the input fills it";
    }
    const char with_zero[] = "abc\0def";
    int length = 0, text_length = 0;
    auto cipher = imgsign_encrypt(material, 12, reinterpret_cast<const unsigned char*>(with_zero), 8, &length);
    auto plain = imgsign_decrypt(material, 12, cipher.get(), length, &text_length);
    // The 8 bytes include the terminator after "def", but the length stops at the first zero:
    // "abc" is 3.
    EXPECT_EQ(text_length, 3);
}

}  // namespace
