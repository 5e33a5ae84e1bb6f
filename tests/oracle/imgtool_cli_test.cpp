// imgtool judges as the switch judges: its refusals are the installer's, its keys are keys a
// switch can hold, its signatures pass the switch's verifier, and its exit codes say which.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/crc32.h"
#include "install/installer.h"
#include "os/os.h"
#include "support/board_fixture.h"
#include "support/tool_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Key pairs of the test build, from a directory fixed at compile time. Production and development
// each have a private and a public PEM file.
const std::string kKeys = BOOTMGR_TEST_KEY_DIR;
const std::string kProduction = kKeys + "/production_key.private.pem";
const std::string kDevelopment = kKeys + "/development_key.private.pem";
const std::string kProductionPublic = kKeys + "/production_key.pub.pem";

// Tests run imgtool as a separate program and reach the simulated board's files through the
// BoardTest helpers.
class ImgtoolCliTest : public BoardTest {
  protected:
    // imgtool's path comes from the IMGTOOL environment variable. Later tests also read it
    // directly with getenv to run imgtool under a shell.
    ChildRun imgtool(const std::string& args) { return run_tool("IMGTOOL", args); }
    // A host file of n pattern bytes.
    std::string file(const std::string& name, size_t n, char seed = 1) {
        // Byte i is seed + 31·i, wrapping modulo 256 through the char cast. With seed 1 the file
        // starts 1, 32, 63, 94, so files made with different seeds or lengths differ.
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i * 31);
        // The file is written under the board's /tmp. The host path returned is what imgtool is
        // given on its command line.
        put("/tmp/" + name, bytes);
        return path("/tmp/" + name);
    }
    // Gives the host path of a board /tmp name without writing anything there.
    std::string host(const std::string& name) { return path("/tmp/" + name); }
    // The installer's words for the container, from a fresh process on this board.
    std::string installer_console(const std::string& container) {
        // The container is copied to /tmp/image, the path install_image_file is given. Only the
        // console text of that run is kept.
        put("/tmp/image", file_contents(container));
        return run_started([] { return install_image_file("/tmp/image", 0, 1); }).console;
    }
    // An RSA key made by openssl for the test: ALGORITHM and its options.
    std::string openssl_key(const std::string& name, const std::string& options) {
        // openssl's diagnostics are discarded and only its exit status is checked. The key's host
        // path is returned either way.
        EXPECT_EQ(run_shell("openssl genpkey " + options + " -out " + host(name) + " 2>/dev/null").status, 0);
        return host(name);
    }
    std::string public_of(const std::string& private_pem, const std::string& name) {
        // Writes the public half of private_pem, in PEM form, next to the other test files.
        EXPECT_EQ(run_shell("openssl pkey -in " + private_pem + " -pubout -out " + host(name)).status, 0);
        return host(name);
    }
};

struct RefusalCase {
    const char* description;
    std::string create;  // create's options, before the payload
    size_t payload;
    const char* reason;  // the installer's words; "" when the switch installs it
};

// Each record the switch refuses is named with the installer's own reason, and the installer
// itself says the same; the types installed without a signature check say so.
TEST_F(ImgtoolCliTest, VerifyRefusesWhatTheInstallerRefusesInItsWords) {
    const std::string sign = " --sign " + kProduction;
    // The sizes in the messages count header and signature as well as payload. A kernel with
    // header 1 has 0x300000 − 16 + 1 payload bytes plus its 16-byte header, giving 3145729. A
    // signed device tree adds 1024 to its 262144 payload bytes, giving 263168. The boot loader's
    // figure is its payload alone: 0x80001 = 524289.
    const RefusalCase cases[] = {
        {"kernel one byte over", "--type kernel --header 1", 0x300000 - 16 + 1,
         "KERNEL image is too big for flash (3145729 > 3145728)"},
        {"kernel at its limit, signed", "--type kernel" + sign, 0x300000 - 1024, ""},
        {"root file system over", "--type rfs --header 2", 0xF00000 - 20 + 1,
         "RFS image is too big for flash (15728641 > 15728640)"},
        {"device tree over", "--type dtb" + sign, 0x40000, "DFT image is too big for flash (263168 > 262144)"},
        {"diagnostics over", "--type diags --header 1", 0xA00000,
         "DIAGS image is too big for flash (10485776 > 10485760)"},
        {"boot loader payload over", "--type uboot --set-version-block" + sign, 0x80001,
         "UBOOT image is too big for flash (524289 > 524288)"},
        {"boot loader at its limit, unsigned", "--type uboot --set-version-block", 0x80000, ""},
        {"unsigned application", "--type app", 3000, "Image rejected as it has no signature"},
        {"unsigned diagnostics", "--type diags", 3000, ""},
        {"unsigned VELTA", "--type velta", 3000, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string payload = file("payload", c.payload);
        // An empty reason marks a record the switch installs.
        const bool refused = *c.reason != '\0';
        // Written all the same, with the switch's refusal in the status.
        EXPECT_EQ(imgtool("create -o " + host("c.img") + " --version 1.2.3.4 " + c.create + " " + payload).status,
                  refused ? 1 : 0);
        // verify exits 0 and prints "installs", or exits 1 and prints "refused: " followed by the
        // installer's reason.
        const ChildRun verify = imgtool("verify --key " + kProductionPublic + " " + host("c.img"));
        EXPECT_EQ(verify.status, refused ? 1 : 0) << verify.output;
        EXPECT_THAT(verify.output, HasSubstr(refused ? std::string("refused: ") + c.reason : "installs\n"));
        // The types the switch installs without a signature check are recognised by the --type in
        // the create options.
        const bool unchecked_type = c.create.find("--type diags") != std::string::npos ||
                                    c.create.find("--type velta") != std::string::npos ||
                                    c.create.find("--type uboot") != std::string::npos;
        // verify's text says ", not checked by the switch" for those types and never for the
        // others, whether or not the record is refused.
        EXPECT_EQ(verify.output.find(", not checked by the switch") != std::string::npos, unchecked_type)
            << verify.output;
        if (refused) {
            // The installer, running on the board, must print the same reason imgtool gave.
            const std::string said = installer_console(host("c.img"));
            EXPECT_THAT(said, HasSubstr(c.reason));
        }
    }
}

// verify must exit 1 with a message carrying the CRC imgtool computed. The installer on the board
// must print the same line, value included.
TEST_F(ImgtoolCliTest, ABadCrcIsTheInstallersMessageWithTheComputedValue) {
    ASSERT_EQ(imgtool("create -o " + host("c.img") + " --type app --version 1.0.0.1 --sign " + kProduction + " " +
                      file("app", 2000))
                  .status,
              0);
    std::string bytes = file_contents(host("c.img"));
    // One bit of the last byte is flipped, so the stored CRC no longer matches.
    bytes.back() ^= 0x40;
    ASSERT_TRUE(sim::write_file(host("c.img"), bytes));
    const ChildRun verify = imgtool("verify --key " + kProductionPublic + " " + host("c.img"));
    EXPECT_EQ(verify.status, 1);
    // m holds the whole matched text, including its eight hex digits, which is then looked for
    // verbatim in the installer's console.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(verify.output, m, std::regex("Bad crc for APPLICATION: 0x[0-9a-f]{8}, voiding download")))
        << verify.output;
    const std::string said = installer_console(host("c.img"));
    EXPECT_THAT(said, HasSubstr(m.str()));
}

// One rejected key file. says is the text that follows "imgtool: COMMAND: PATH: ".
struct KeyCase {
    const char* description;
    std::string key;  // a file made by the test
    std::string says;
};

TEST_F(ImgtoolCliTest, KeysNoSwitchCanHoldAreRefusedWithAReason) {
    // Keys a switch cannot hold, made by openssl for the test: one too short, one with exponent 3,
    // and one that is not RSA.
    const std::string rsa1024 = openssl_key("rsa1024.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    const std::string exponent3 =
        openssl_key("e3.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3");
    const std::string ec = openssl_key("ec.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // 100 '#' characters and a newline (101 bytes) go ahead of a valid public key. The expected
    // message gives the total as 552 bytes, over the 500 a switch holds.
    ASSERT_TRUE(sim::write_file(host("long.pem"), std::string(100, '#') + "\n" + file_contents(kProductionPublic)));
    // Proper PEM armour around base64 that decodes to no key.
    ASSERT_TRUE(sim::write_file(host("junk.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    // Each file is given as verify's --key. Each must be refused as unusable input (exit 2) with
    // exactly one line naming the file.
    const KeyCase public_cases[] = {
        {"RSA-1024", public_of(rsa1024, "rsa1024.pub"), "a 1024-bit RSA key; the switch holds RSA-2048 keys"},
        {"exponent 3", public_of(exponent3, "e3.pub"), "its exponent is 3; the switch's keys use 65537"},
        {"elliptic curve", public_of(ec, "ec.pub"), "not an RSA key; the switch checks RSA-2048 signatures"},
        {"over 500 bytes", host("long.pem"), "552 bytes; a switch holds key files of at most 500"},
        {"not a key", host("junk.pem"), "not a public key (PEM or DER SubjectPublicKeyInfo)"},
        {"a private key", kProduction,
         "a private key; the switch checks with the public half (openssl pkey -in " + kProduction + " -pubout)"},
    };
    const std::string payload = file("payload", 100);
    // A good container signed with the production key, so in each case only the key given to
    // verify is at fault.
    ASSERT_EQ(
        imgtool("create -o " + host("c.img") + " --type kernel --version 1.0.0.1 --sign " + kProduction + " " + payload)
            .status,
        0);
    for (const KeyCase& c : public_cases) {
        SCOPED_TRACE(c.description);
        const ChildRun verify = imgtool("verify --key " + c.key + " " + host("c.img"));
        EXPECT_EQ(verify.status, 2);
        EXPECT_EQ(verify.output, "imgtool: verify: " + c.key + ": " + c.says + "\n");
    }
    // The same faults, this time as signing keys for create. An elliptic curve key gets a shorter
    // message here, and junk gets "not a PEM private key".
    const KeyCase private_cases[] = {
        {"RSA-1024", rsa1024, "a 1024-bit RSA key; the switch holds RSA-2048 keys"},
        {"exponent 3", exponent3, "its exponent is 3; the switch's keys use 65537"},
        {"elliptic curve", ec, "not an RSA key"},
        {"not a key", host("junk.pem"), "not a PEM private key\n"},
    };
    for (const KeyCase& c : private_cases) {
        SCOPED_TRACE(c.description);
        const ChildRun create = imgtool("create -o " + host("new.img") + " --type kernel --version 1.0.0.1 --sign " +
                                        c.key + " " + payload);
        EXPECT_EQ(create.status, 2);
        // rfind at position 0 checks that the output starts with the expected text.
        EXPECT_EQ(create.output.rfind("imgtool: create: " + c.key + ": " + c.says, 0), 0u) << create.output;
        // The only newline is the last character, so the message is a single line.
        EXPECT_EQ(create.output.find('\n'), create.output.size() - 1) << "one line";
        // The key is refused without anything being written to new.img; its contents read as
        // empty.
        EXPECT_EQ(file_contents(host("new.img")), "") << "nothing written";
    }
}

// A private key whose modulus is not the product of its primes signs garbage; the switch's
// verifier sees it before anything is written.
TEST_F(ImgtoolCliTest, ADamagedPrivateKeyFailsTheSelfCheck) {
    // openssl writes the key as PKCS#1 DER, whose fixed layout lets a modulus byte be found by its
    // offset.
    ASSERT_EQ(run_shell("openssl rsa -in " + kProduction + " -traditional -outform DER -out " + host("key.der") +
                        " 2>/dev/null")
                  .status,
              0);
    std::string der = file_contents(host("key.der"));
    // SEQUENCE (4 bytes), version (3), then the modulus INTEGER: 02 82 01 01 00 and 256 bytes.
    ASSERT_EQ(der.substr(7, 5), std::string("\x02\x82\x01\x01\x00", 5));
    // The 256 modulus bytes begin at 12, after the five bytes checked above at 7 to 11. Flipping a
    // bit at 212 changes modulus byte 200 while the primes stay as they were.
    der[12 + 200] ^= 0x10;
    ASSERT_TRUE(sim::write_file(host("key.der"), der));
    // openssl converts the damaged DER back to PEM without rejecting it; the test asserts that it
    // exits 0.
    ASSERT_EQ(
        run_shell("openssl rsa -inform DER -in " + host("key.der") + " -out " + host("damaged.pem") + " 2>/dev/null")
            .status,
        0);
    // create signs with the damaged key and checks the result on the switch's verifier using the
    // key's public half. The message must carry the verifier's status as given.
    const ChildRun create = imgtool("create -o " + host("c.img") + " --type app --version 1.0.0.1 --sign " +
                                    host("damaged.pem") + " " + file("app", 500));
    EXPECT_EQ(create.status, 2);
    EXPECT_NE(create.output.find("the signature does not verify with " + host("damaged.pem") +
                                 "'s public half on the switch's verifier (status -77"),
              std::string::npos)
        << create.output;
    // The self-check failure leaves c.img unwritten.
    EXPECT_EQ(file_contents(host("c.img")), "");
}

// passin is the text after --passin, shell redirections included. status is the exit code
// expected.
struct PassCase {
    const char* description;
    std::string passin;
    int status;
};

// The production key is encrypted with AES-256 under the phrase s3cret, then given in each of the
// --passin forms imgtool takes.
TEST_F(ImgtoolCliTest, AnEncryptedKeyTakesItsPassPhraseInOpenSslsForms) {
    ASSERT_EQ(
        run_shell("openssl pkey -in " + kProduction + " -aes256 -passout pass:s3cret -out " + host("enc.pem")).status,
        0);
    // The phrase file ends in a newline. The file: and stdin cases must succeed, so that newline
    // is not counted as part of the phrase.
    ASSERT_TRUE(sim::write_file(host("phrase"), "s3cret\n"));
    ::setenv("IMGTOOL_TEST_PHRASE", "s3cret", 1);
    // fd:3 and stdin get the phrase file through a shell redirection appended to the arguments. A
    // wrong phrase, an unset variable and an unknown form are unusable input (exit 2).
    const PassCase cases[] = {
        {"pass:", "pass:s3cret", 0},
        {"env:", "env:IMGTOOL_TEST_PHRASE", 0},
        {"file:", "file:" + host("phrase"), 0},
        {"fd:", "fd:3 3<" + host("phrase"), 0},
        {"a wrong phrase", "pass:nope", 2},
        {"an unset variable", "env:IMGTOOL_NO_SUCH_VARIABLE", 2},
        {"standard input", "stdin <" + host("phrase"), 0},
        {"an unknown form", "stdio", 2},
    };
    // plain.img, made with the unencrypted key, is the reference. PKCS#1 v1.5 signing is
    // deterministic, so each successful decryption must give the same bytes.
    const std::string payload = file("app", 700);
    ASSERT_EQ(imgtool("create -o " + host("plain.img") + " --type app --version 1.0.0.1 --sign " + kProduction + " " +
                      payload)
                  .status,
              0);
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.description);
        ::unlink(host("c.img").c_str());
        const ChildRun create = imgtool("create -o " + host("c.img") + " --type app --version 1.0.0.1 --sign " +
                                        host("enc.pem") + " " + payload + " --passin " + c.passin +
                                        (c.passin.find('<') == std::string::npos ? " </dev/null" : ""));
        EXPECT_EQ(create.status, c.status) << create.output;
        // A failed pass phrase leaves no c.img, which reads here as empty contents.
        EXPECT_EQ(file_contents(host("c.img")), c.status == 0 ? file_contents(host("plain.img")) : "");
    }
    // With nobody to ask, the pass phrase is asked for no more than once and --passin is named.
    const ChildRun alone = run_shell("setsid -w " + std::string(std::getenv("IMGTOOL")) + " create -o " + host("c.img") +
                                     " --type app --version 1.0.0.1 --sign " + host("enc.pem") + " " + payload +
                                     " </dev/null 2>&1");
    // setsid -w runs imgtool in a new session with no controlling terminal, so it has nowhere to
    // prompt. It must exit 2 with one line naming --passin and its forms.
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.output, "imgtool: create: " + host("enc.pem") +
                                ": an encrypted key, and no terminal to ask for its pass phrase: give it with --passin "
                                "(pass:TEXT, env:VAR, file:PATH, fd:N or stdin)\n");
}

// PKCS#1 v1.5 is deterministic: the command's signature is the very bytes of --sign.
TEST_F(ImgtoolCliTest, ACommandSignsTheDigestAndIsCheckedLikeAKey) {
    const std::string payload = file("app", 5000);
    // The script comes from a test directory fixed at compile time. imgtool runs it with the
    // private key's path as its argument.
    const std::string script = std::string(TEST_SCRIPT_DIR) + "/sign-with-pkeyutl.sh";
    ASSERT_EQ(
        imgtool("create -o " + host("key.img") + " --type app --version 1.0.0.1 --sign " + kProduction + " " + payload)
            .status,
        0);
    // --sign-with runs the quoted shell command to get a signature. --key gives the public half
    // that imgtool checks the command's answer against.
    const ChildRun with = imgtool("create -o " + host("cmd.img") + " --type app --version 1.0.0.1 --sign-with 'sh " +
                                  script + " " + kProduction + "' --key " + kProductionPublic + " " + payload);
    ASSERT_EQ(with.status, 0) << with.output;
    // The command's signature must produce exactly the container that --sign made with the same
    // key.
    EXPECT_EQ(file_contents(host("cmd.img")), file_contents(host("key.img")));

    struct Case {
        const char* description;
        std::string command;
        std::string says;
    };
    // Each bad answer must be caught before anything is written: a signature by the development
    // key, a 100-byte answer, a command that exits 3, and a raw signature of the bare digest.
    const Case cases[] = {
        {"the other key", "sh " + script + " " + kDevelopment,
         "its 256 bytes are not a PKCS#1 v1.5 signature made with the key of " + kProductionPublic},
        {"a short answer", "head -c 100 /dev/zero", "the command wrote 100 bytes, not a 256-byte signature"},
        {"a failing command", "exit 3", "--sign-with: the command 'exit 3' failed (status 3)"},
        {"pkeyutl without its digest option", "openssl pkeyutl -sign -inkey " + kProduction,
         "--sign-with: it signed the bare digest, not a PKCS#1 SHA-256 signature of it (openssl pkeyutl needs "
         "-pkeyopt digest:sha256)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const ChildRun bad = imgtool("create -o " + host("bad.img") + " --type app --version 1.0.0.1 --sign-with '" +
                                     c.command + "' --key " + kProductionPublic + " " + payload);
        EXPECT_EQ(bad.status, 2);
        EXPECT_THAT(bad.output, HasSubstr(c.says));
        EXPECT_EQ(file_contents(host("bad.img")), "");
    }
    // --sign-with without --key is refused with exit 2, since there is nothing to check the
    // command's answer with.
    EXPECT_EQ(
        imgtool("create -o " + host("bad.img") + " --type app --version 1.0.0.1 --sign-with true " + payload).status, 2)
        << "--sign-with needs the public half";
}

// Seven records, one of each type, go into one container. Each payload must come back by type and
// by record number.
TEST_F(ImgtoolCliTest, ExtractWritesThePayloadOfEveryType) {
    const char* types[] = {"app", "uboot", "kernel", "rfs", "dtb", "diags", "velta"};
    int n = 0;
    // Payload lengths and patterns differ: app gets 1000 bytes from seed 1, uboot 1100 from seed
    // 2, up to velta's 1600 from seed 7. Header versions cycle through 1 + n % 3: app 1, uboot 2,
    // kernel 3, rfs 1, dtb 2, diags 3, velta 1.
    for (const char* type : types) {
        const std::string payload = file(std::string(type) + ".bin", 1000 + 100 * n, static_cast<char>(n + 1));
        // Only uboot is made with --set-version-block.
        const std::string block = std::string(type) == "uboot" ? " --set-version-block" : "";
        // The status is info's on the new container: the unsigned application first in it is refused.
        ASSERT_EQ(
            imgtool("create -o " + host("all.img") + (n ? " --append" : "") + " --type " + type + " --version 1.0.0." +
                    std::to_string(n) + block + " --header " + std::to_string(1 + n % 3) + " " + payload)
                .status,
            1);
        ++n;
    }
    n = 0;
    for (const char* type : types) {
        SCOPED_TRACE(type);
        // Record numbers start at 1, so n is advanced before it is used.
        ++n;
        std::string expected = file_contents(host(std::string(type) + ".bin"));
        if (std::string(type) == "uboot")  // as the record carries it: its version block repeats len, magic, id
            expected.replace(244, 12, file_contents(host("all.img")).substr(16 + 1000 + 4, 12));
        ASSERT_EQ(imgtool("extract " + host("all.img") + " --type " + type + " -o " + host("out")).status, 0);
        EXPECT_EQ(file_contents(host("out")), expected);
        // Extracting by record number must give the same bytes as extracting by type.
        ASSERT_EQ(
            imgtool("extract " + host("all.img") + " --record " + std::to_string(n) + " -o " + host("out2")).status, 0);
        EXPECT_EQ(file_contents(host("out2")), expected);
    }
    // With seven records, asking for record 8 is unusable input.
    EXPECT_EQ(imgtool("extract " + host("all.img") + " --record 8 -o " + host("x")).status, 2);
    std::string bytes = file_contents(host("all.img"));
    bytes[100] ^= 1;  // inside the first record's payload
    ASSERT_TRUE(sim::write_file(host("all.img"), bytes));
    const ChildRun damaged = imgtool("extract " + host("all.img") + " --type app -o " + host("x"));
    // The damaged app record makes extract exit 1 with the installer's CRC message, and nothing is
    // written to x.
    EXPECT_EQ(damaged.status, 1);
    EXPECT_THAT(damaged.output, HasSubstr("Bad crc for APPLICATION: 0x"));
    EXPECT_EQ(file_contents(host("x")), "");
}

// resign must replace the kernel record's development signature with a production one, along with
// its CRC, and leave the rest of the container alone.
TEST_F(ImgtoolCliTest, ResignReplacesOnlyTheSignatureAndTheCrc) {
    const std::string payload = file("k", 3000);
    ASSERT_EQ(imgtool("create -o " + host("c.img") + " --type kernel --version 1.0.0.1 --sign " + kDevelopment + " " +
                      payload)
                  .status,
              0);
    // A diags record appended after the kernel, which resign must leave byte for byte.
    ASSERT_EQ(
        imgtool("create -o " + host("c.img") + " --append --type diags --version 1.0.0.2 --header 1 " + payload).status,
        0);
    // want.img is the kernel record exactly as create --sign makes it with the production key, the
    // result resign must match.
    ASSERT_EQ(imgtool("create -o " + host("want.img") + " --type kernel --version 1.0.0.1 --sign " + kProduction + " " +
                      payload)
                  .status,
              0);
    const std::string before = file_contents(host("c.img"));
    // Signed by the development key, the container fails verification against the production key
    // alone (exit 1).
    EXPECT_EQ(imgtool("verify --key " + kProductionPublic + " " + host("c.img")).status, 1);
    const ChildRun resign = imgtool("resign " + host("c.img") + " --sign " + kProduction);
    ASSERT_EQ(resign.status, 0) << resign.output;
    // One line per replaced record: its number, offset, type and version.
    EXPECT_EQ(resign.output, "1  0x00000000  kernel 1.0.0.1         signature replaced\n");
    const std::string after = file_contents(host("c.img"));
    EXPECT_EQ(imgtool("verify --key " + kProductionPublic + " " + host("c.img")).status, 0);
    const std::string want = file_contents(host("want.img"));
    // The rewritten first record equals want.img's.
    EXPECT_EQ(after.substr(0, want.size()), want) << "the record create --sign makes";
    EXPECT_EQ(after.substr(want.size()), before.substr(want.size())) << "the diagnostics record as it was";
    // Only the CRC and the signature entry differ from before.
    size_t first = 4;
    while (first < want.size() && before[first] == after[first]) ++first;
    // first is the first differing byte after the four-byte CRC at the start, which is where the
    // streaming test stores it. last is one past the last differing byte within the first record.
    size_t last = want.size();
    while (last > first && before[last - 1] == after[last - 1]) --last;
    // The changes begin at byte 24 or later and span at most 256 bytes, the size of one RSA-2048
    // signature.
    EXPECT_GE(first, 24u);
    EXPECT_LE(last - first, 256u);

    // Damage is not blessed with a new CRC; a file without signatures has nothing to replace.
    std::string damaged = after;
    // The flipped byte lies within the first record. resign must exit 1 and leave the damaged file
    // untouched rather than give it a valid CRC.
    damaged[2000] ^= 1;
    ASSERT_TRUE(sim::write_file(host("d.img"), damaged));
    EXPECT_EQ(imgtool("resign " + host("d.img") + " --sign " + kProduction).status, 1);
    EXPECT_EQ(file_contents(host("d.img")), damaged);
    // An unsigned kernel container, refused at creation (exit 1). resign then has no signature to
    // replace and exits 2.
    ASSERT_EQ(imgtool("create -o " + host("u.img") + " --type kernel --version 1.0.0.1 " + payload).status, 1);
    EXPECT_EQ(imgtool("resign " + host("u.img") + " --sign " + kProduction).status, 2);

    // A damaged record anywhere: nothing is replaced, and that is what resign says.
    ASSERT_EQ(imgtool("create -o " + host("two.img") + " --type kernel --version 1.0.0.1 --sign " + kDevelopment +
                      " " + payload)
                  .status,
              0);
    // A second record, so the damage at the file's end lies in record 2.
    ASSERT_EQ(imgtool("create -o " + host("two.img") + " --append --type app --version 1.0.0.2 --sign " +
                      kDevelopment + " " + payload)
                  .status,
              0);
    std::string two = file_contents(host("two.img"));
    two.back() ^= 1;
    ASSERT_TRUE(sim::write_file(host("two.img"), two));
    // Record 1 is sound, yet nothing is replaced. The reason names record 2, and the file is left
    // as it was.
    const ChildRun refused = imgtool("resign " + host("two.img") + " --sign " + kProduction);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, Not(HasSubstr("signature replaced")));
    EXPECT_THAT(refused.output, HasSubstr("imgtool: resign: record 2: Bad crc for APPLICATION: 0x"));
    EXPECT_THAT(refused.output, HasSubstr(", voiding download; nothing written\n"));
    EXPECT_EQ(file_contents(host("two.img")), two);
}

TEST_F(ImgtoolCliTest, TheBuiltInKeysOfATestBuildAreNamedTestKeys) {
    // The simulator's path comes from BOOTMGR_SIM.
    const char* sim = std::getenv("BOOTMGR_SIM");
    ASSERT_NE(sim, nullptr);
    // keys builtin, given the simulator, lists one SHA-256 fingerprint per key role, followed by a
    // warning line for test keys.
    const ChildRun builtin = imgtool(std::string("keys builtin ") + sim);
    ASSERT_EQ(builtin.status, 0) << builtin.output;
    // The fingerprint is the SHA-256 of the public key's DER form, i.e. the first 64 characters of
    // sha256sum's output.
    const ChildRun production = run_shell("openssl pkey -pubin -in " + kProductionPublic + " -outform DER | sha256sum");
    const ChildRun development =
        run_shell("openssl pkey -pubin -in " + kKeys + "/development_key.pub.pem -outform DER | sha256sum");
    EXPECT_EQ(builtin.output,
              "production   " + production.output.substr(0, 64) + "\ndevelopment  " + development.output.substr(0, 64) +
                  "\nTEST KEYS: the repository's test pairs are built in; this program must not ship\n");
    // A public file and its private file give the same fingerprint, and each is marked as a test
    // key with its role.
    const ChildRun fingerprint = imgtool("keys fingerprint " + kProductionPublic + " " + kProduction);
    EXPECT_EQ(fingerprint.output, production.output.substr(0, 64) + "  " + kProductionPublic +
                                      "  TEST KEY (production)\n" + production.output.substr(0, 64) + "  " +
                                      kProduction + "  TEST KEY (production)\n");
    // A PEM file has no keys built in to report, so the result is exit 2.
    EXPECT_EQ(imgtool("keys builtin " + kProductionPublic).status, 2);

    // A switch's own key files, encrypted under its serial number, as its first start made them.
    const std::string board = host("board");
    // The board is initialised with serial FIELD-0042 and started once. The run is expected to
    // exit 7, and it leaves the key files under user/.
    ASSERT_EQ(run_shell(std::string(sim) + " init " + board + " --serial FIELD-0042 && " + sim + " run " + board +
                        " --fast </dev/null")
                  .status,
              7);
    const std::string files = board + "/user/production_key.pub.pem " + board + "/user/development_key.pub.pem";
    // With the right serial, both files decrypt to the test keys, each named with its role.
    EXPECT_EQ(imgtool("keys fingerprint --serial FIELD-0042 " + files).output,
              production.output.substr(0, 64) + "  " + board + "/user/production_key.pub.pem  TEST KEY (production)\n" +
                  development.output.substr(0, 64) + "  " + board +
                  "/user/development_key.pub.pem  TEST KEY (development)\n");
    // The serial may also be given in hex form.
    EXPECT_EQ(imgtool("keys fingerprint --serial hex:4649454c442d303034320000 " + files).status, 0);
    // Another unit's serial does not decrypt the files. The result is exit 2, with a message
    // naming the first file and the serial tried.
    const ChildRun other = imgtool("keys fingerprint --serial FIELD-0043 " + files);
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.output, "imgtool: keys: " + board +
                                "/user/production_key.pub.pem: does not decrypt to a public key under serial FIELD-0043 "
                                "(another unit's serial, or not a key file)\n");
    // A 13-character serial is refused as unusable input.
    EXPECT_EQ(imgtool("keys fingerprint --serial THIRTEEN-CHAR " + files).status, 2);
}

// One verify run. kind is the --switch value, key is the role whose private key signed the
// container, and says is a piece of the expected output.
struct SwitchCase {
    const char* kind;
    const char* key;  // the record's signer
    int status;
    std::string says;
};

// Which key verified the signature, and whether it counts on the switch judged for.
TEST_F(ImgtoolCliTest, VerifyNamesTheKeyAndWhetherItCountsOnTheSwitch) {
    const std::string payload = file("p", 1500);
    const std::string development_public = kKeys + "/development_key.pub.pem";
    // One app container per key role, each signed by that role's private key.
    for (const char* key : {"production", "development"})
        ASSERT_EQ(imgtool("create -o " + host(std::string(key) + ".img") + " --type app --version 1.0.0.1 --sign " +
                          kKeys + "/" + key + "_key.private.pem " + payload)
                      .status,
                  0);
    const std::string counts_only =
        "refused: Image rejected. (signed with the development key, which counts only on a switch running developer "
        "images or in low security mode)";
    // A production switch installs only production-signed records. A developer switch installs
    // development-signed ones and names the key. For the low-security kinds only "  installs" is
    // checked.
    const SwitchCase cases[] = {
        {"production", "production", 0, "signature verified with the production key " + kProductionPublic + "  installs"},
        {"production", "development", 1,
         "signature verified with the development key " + development_public + "  " + counts_only},
        {"developer", "development", 0, "signature verified with the development key " + development_public + "  installs"},
        {"low-security", "development", 0, "  installs"},
        {"developer,low-security", "development", 0, "  installs"},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " switch, " + c.key + " key");
        // Both public keys are always given, production first, so verify must say which one
        // verified the signature.
        const ChildRun verify = imgtool("verify --switch " + std::string(c.kind) + " --key " + kProductionPublic +
                                        " --key " + development_public + " " + host(std::string(c.key) + ".img"));
        EXPECT_EQ(verify.status, c.status);
        EXPECT_THAT(verify.output, HasSubstr(c.says));
    }
    // The JSON form of the developer-switch case must carry the switch kind and the signing key's
    // role as fields.
    const ChildRun json = run_tool_stdout("IMGTOOL", "verify --json --switch developer --key " + kProductionPublic +
                                                         " --key " + development_public + " " + host("development.img"));
    EXPECT_THAT(json.output, HasSubstr("\"switch\": \"developer\""));
    EXPECT_THAT(json.output, HasSubstr("\"signature_key_role\": \"development\""));
}

// Every JSON object carries what its text line shows.
TEST_F(ImgtoolCliTest, JsonSaysWhatTheTextSays) {
    // Three records: a signed kernel, an unsigned app with header 2, and a diags. The unsigned app
    // is refused, so the second and third creates exit 1.
    const std::string payload = file("p", 4000);
    ASSERT_EQ(
        imgtool("create -o " + host("c.img") + " --type kernel --version 1.2.3.4 --sign " + kProduction + " " + payload)
            .status,
        0);
    ASSERT_EQ(
        imgtool("create -o " + host("c.img") + " --append --type app --version 5.6.7.8 --header 2 " + payload).status,
        1);
    ASSERT_EQ(imgtool("create -o " + host("c.img") + " --append --type diags --version 9.9.9.9 " + payload).status, 1);
    for (const char* command : {"info", "verify --key " BOOTMGR_TEST_KEY_DIR "/production_key.pub.pem"}) {
        SCOPED_TRACE(command);
        const ChildRun text = run_tool_stdout("IMGTOOL", std::string(command) + " " + host("c.img"));
        const ChildRun json = run_tool_stdout("IMGTOOL", std::string(command) + " --json " + host("c.img"));
        EXPECT_EQ(json.status, text.status);
        // The groups are: 1 record number, 2 decimal offset, 3 type, 4 version, 5 header version,
        // 6 crc_good, 7 verdict, 8 reason. [^}]* skips any other fields within the same object.
        const std::regex object(
            "\\{\"record\": (\\d+), \"offset\": (\\d+), \"type\": \"(\\w+)\", [^}]*\"version\": \"([0-9.]+)\", "
            "\"header_version\": (\\d), [^}]*\"crc_good\": (true|false), [^}]*\"verdict\": \"([^\"]+)\", \"reason\": "
            "\"([^\"]*)\"\\}");
        int records = 0;
        for (auto it = std::sregex_iterator(json.output.begin(), json.output.end(), object);
             it != std::sregex_iterator(); ++it, ++records) {
            const std::smatch& m = *it;
            char offset[16];
            // The text form shows the offset as eight hex digits, so a JSON offset of 4096 becomes
            // "0x00001000".
            std::snprintf(offset, sizeof offset, "0x%08llx", std::stoull(m[2]));
            // A text line starts with the record number, two spaces and the offset, e.g. "2
            // 0x00001000  ", which finds this record's line.
            std::string line = m[1].str() + "  " + offset + "  ";
            const size_t at = text.output.find(line);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text.output;
            // The whole text line, up to its newline.
            line = text.output.substr(at, text.output.find('\n', at) - at);
            EXPECT_THAT(line, HasSubstr(" " + m[3].str() + " "));
            EXPECT_THAT(line, HasSubstr(" " + m[4].str() + " "));
            EXPECT_THAT(line, HasSubstr("header v" + m[5].str()));
            EXPECT_THAT(line, HasSubstr(m[6] == "true" ? "crc good" : "crc bad"));
            // The verdict, joined to its reason by ": " when there is one, must end the line, e.g.
            // "refused: Image rejected as it has no signature".
            const std::string verdict = m[8].str().empty() ? m[7].str() : m[7].str() + ": " + m[8].str();
            EXPECT_EQ(line.substr(line.size() - verdict.size()), verdict) << line;
        }
        // Every record of the container must appear as a JSON object.
        EXPECT_EQ(records, 3) << json.output;
    }
}

struct ExitCase {
    std::string args;
    int status;
    std::string says;  // in its output
};

// Each case checks an exit status (0, 1 or 2) and a piece of the output.
TEST_F(ImgtoolCliTest, ExitCodesAndHelpPages) {
    const std::string payload = file("p", 300);
    // An unsigned diags container installs (exit 0), while an unsigned app is refused (exit 1).
    ASSERT_EQ(imgtool("create -o " + host("good.img") + " --type diags --version 1.0.0.1 " + payload).status, 0);
    ASSERT_EQ(imgtool("create -o " + host("bad.img") + " --type app --version 1.0.0.1 " + payload).status, 1);
    // A file that is not a container; the failed --append below must leave it unchanged.
    ASSERT_TRUE(sim::write_file(host("text"), "not a container at all, just some words"));
    // The signed app appended to good.img also installs, so that case exits 0. The last case
    // writes new.img but exits 1, because the switch would refuse its unsigned kernel.
    const ExitCase cases[] = {
        {"", 2, "imgtool: missing COMMAND\nTry 'imgtool --help'.\n"},
        {"frobnicate", 2, "imgtool: unknown command 'frobnicate'\nTry 'imgtool --help'.\n"},
        {"info " + host("good.img"), 0, "installs"},
        {"info " + host("bad.img"), 1, "refused: Image rejected as it has no signature"},
        {"info " + host("missing"), 2, "No such file or directory"},
        {"info", 2, "imgtool: info: needs one FILE\nTry 'imgtool info --help'.\n"},
        {"verify " + host("good.img"), 2, "needs at least one --key PUBLIC.pem"},
        {"create --bogus", 2, "imgtool: create: unknown option '--bogus'\nTry 'imgtool create --help'.\n"},
        {"create -o", 2, "option '-o' needs a value"},
        {"create -o " + host("x") + " --type app --version 1.0.0.256 " + payload, 2, "is not A.B.C.D"},
        {"create -o " + host("text") + " --append --type app --version 1.0.0.1 " + payload, 2,
         "is not a container (its last record is cut short); --append adds to one"},
        {"create -o " + host("good.img") + " --append --sign " + kProduction +
             " --passin pass:x --type app "
             "--version 1.0.0.1 " +
             payload,
         0, ""},
        {"keys", 2, "Try 'imgtool keys --help'."},
        {"--help", 0,
         "  0  done; every record is one the switch installs\n  1  a record (or the file) the switch "
         "would refuse\n  2  unusable input"},
        {"-h", 0, "usage: imgtool COMMAND"},
        {"--version", 0, "imgtool 1.0.0 ("},
        {"help", 0, "usage: imgtool COMMAND"},
        {"help verify", 0, "usage: imgtool verify"},
        {"help bogus", 2, "imgtool: unknown command 'bogus'"},
        {"verify --key " + kProductionPublic + " --key " + kProductionPublic + " --key " + kProductionPublic + " " +
             host("good.img"),
         2, "a switch holds two keys"},
        {"info --switch lab " + host("good.img"), 2,
         "--switch takes production, developer, low-security or developer,low-security, not 'lab'"},
        {"create -o " + host("new.img") + " --type kernel --version 1.0.0.1 " + payload, 1,
         "imgtool: create: " + host("new.img") +
             " written; on a production switch, record 1: Image rejected as it has no signature\n"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.args);
        const ChildRun run = imgtool(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.says));
    }
    EXPECT_EQ(file_contents(host("text")), "not a container at all, just some words");
    // Each command's page is its own.
    for (const char* command : {"create", "info", "verify", "extract", "resign", "keys"}) {
        SCOPED_TRACE(command);
        const ChildRun help = imgtool(std::string(command) + " --help");
        EXPECT_EQ(help.status, 0);
        // Each page starts with the usage line for its own command, has no list of commands, and
        // -h gives the same page.
        EXPECT_THAT(help.output, StartsWith(std::string("usage: imgtool ") + command));
        EXPECT_THAT(help.output, Not(HasSubstr("commands:")));
        EXPECT_EQ(imgtool(std::string(command) + " -h").output, help.output);
    }
}

// Every option a command's page names is offered after the command, and --switch its kinds.
TEST_F(ImgtoolCliTest, TheCompletionOffersEveryOptionOfEveryCommand) {
    // For each command, every --option named in its help page must be offered when completing "--"
    // after the command.
    for (const char* command : {"create", "info", "verify", "extract", "resign", "keys"}) {
        SCOPED_TRACE(command);
        const std::string help = imgtool(std::string(command) + " --help").output;
        std::vector<std::string> words = {"imgtool", command, "--"};
        // keys takes a subcommand first, so its options are completed after "fingerprint".
        if (std::string(command) == "keys") words = {"imgtool", command, "fingerprint", "--"};
        const std::vector<std::string> offered = completions(words);
        // Any "--" followed by lowercase letters and hyphens in the page counts as an option name.
        const std::regex option("--[a-z][a-z-]*");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
            EXPECT_THAT(offered, ::testing::Contains(it->str()));
    }
    // An empty word after --switch must offer exactly the four kinds, in this order.
    EXPECT_THAT(completions({"imgtool", "verify", "--switch", ""}),
                ::testing::ElementsAre("production", "developer", "low-security", "developer,low-security"));
    // A partial command after help completes to the one command it begins.
    EXPECT_THAT(completions({"imgtool", "help", "ex"}), ::testing::ElementsAre("extract"));
}

// No temporary of imgtool's is left in the folder.
bool no_temporaries(const std::string& folder) {
    // grep -c prints how many names in the folder contain "imgtool-", so "0\n" means there are
    // none.
    return run_shell("ls -A " + folder + " | grep -c imgtool-").output == "0\n";
}

// A write that fails (here the file size limit, as a full disk would) leaves the old file whole.
TEST_F(ImgtoolCliTest, AFailedWriteLeavesTheFileAsItWas) {
    // diags records install unsigned, so the first create exits 0 and leaves a container for the
    // cases to try to replace.
    const std::string payload = file("p", 3000), big = file("big", 20000);
    ASSERT_EQ(imgtool("create -o " + host("c.img") + " --type diags --version 1.0.0.1 " + payload).status, 0);
    const std::string before = file_contents(host("c.img"));
    struct Case {
        const char* description;
        std::string args;
    };
    // An append and a fresh create over c.img must fail in the same way.
    const Case cases[] = {
        {"create --append", "create -o " + host("c.img") + " --append --type diags --version 1.0.0.2 " + big},
        {"create over it", "create -o " + host("c.img") + " --type diags --version 1.0.0.2 " + big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Ignored, SIGXFSZ turns a write past the limit into an error (EFBIG), as ENOSPC would be.
        const ChildRun run = run_shell("trap '' XFSZ; ulimit -f 12; " + std::string(std::getenv("IMGTOOL")) + " " +
                                       c.args + " 2>&1");
        // ulimit -f 12 allows 12 blocks (6144 or 12288 bytes, depending on the shell's block
        // size), fewer than the 20000-byte payload needs. The failed write is unusable input, exit
        // 2.
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.output, HasSubstr("File too large; nothing written\n"));
        // c.img keeps its old bytes, and no temporary file is left in /tmp.
        EXPECT_EQ(file_contents(host("c.img")), before);
        EXPECT_TRUE(no_temporaries(host("")));
    }
}

// Links are followed to the file they lead to, which is replaced whole; a link planted where a
// temporary might go is left alone; an output that is the input is refused.
TEST_F(ImgtoolCliTest, LinksAreFollowedAndNothingElseIsTouched) {
    const std::string payload = file("p", 3000);
    ASSERT_EQ(imgtool("create -o " + host("c.img") + " --type app --version 1.0.0.1 --sign " + kDevelopment + " " +
                      payload)
                  .status,
              0);
    // victim must still read "unrelated" after resign.
    ASSERT_TRUE(sim::write_file(host("victim"), "unrelated"));
    // A link named the way resign's temporary for c.img might be, leading to victim.
    ASSERT_EQ(::symlink(host("victim").c_str(), host("c.img.resign-tmp").c_str()), 0);
    ASSERT_EQ(::symlink(host("c.img").c_str(), host("link.img").c_str()), 0);
    // resign is given the link and must rewrite the file it leads to.
    ASSERT_EQ(imgtool("resign " + host("link.img") + " --sign " + kProduction).status, 0);
    EXPECT_EQ(file_contents(host("victim")), "unrelated");
    EXPECT_EQ(imgtool("verify --key " + kProductionPublic + " " + host("c.img")).status, 0) << "the real container";
    struct stat st;
    // lstat looks at link.img itself, not at its target.
    ASSERT_EQ(::lstat(host("link.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";

    // Appending through the link adds the record to c.img.
    ASSERT_EQ(imgtool("create -o " + host("link.img") + " --append --type diags --version 1.0.0.2 " + payload).status,
              0);
    // The diags record starts at 0xfb8 = 4024. The signed app record takes 1024 bytes beyond its
    // 3000-byte payload.
    EXPECT_THAT(imgtool("info " + host("c.img")).output, HasSubstr("2  0x00000fb8  diags"));

    // Every refused case below must leave c.img in exactly this state.
    const std::string container = file_contents(host("c.img"));
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"extract " + host("c.img") + " --type app -o " + host("c.img"), 2,
         host("c.img") + " is " + host("c.img") + " itself"},
        {"extract " + host("c.img") + " --type app -o " + host("link.img"), 2, "itself"},
        {"create -o " + host("dangling") + " --type diags --version 1.0.0.1 " + payload, 2,
         "a link to a file that does not exist"},
        {"create -o " + host("") + " --type diags --version 1.0.0.1 " + payload, 2, "not a regular file"},
        {"info /dev/zero", 2, "imgtool: info: /dev/zero: not a regular file\n"},
        {"create -o " + host("x.img") + " --type app --version 1.0.0.1 /dev/zero", 2, "/dev/zero: not a regular file"},
    };
    // dangling is a link to a file that does not exist. It is made only now, after the cases that
    // name it.
    ASSERT_EQ(::symlink(host("nowhere").c_str(), host("dangling").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // host("") is the /tmp folder itself and /dev/zero is a device; neither is a regular file
        // to read or replace.
        const ChildRun run = imgtool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.output, HasSubstr(c.says));
        EXPECT_EQ(file_contents(host("c.img")), container);
    }
    EXPECT_TRUE(no_temporaries(host("")));
    // - is standard output, as for the tools imgtool stands beside.
    const ChildRun out = run_tool_stdout("IMGTOOL", "extract " + host("c.img") + " --type app -o -");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, file_contents(payload));
    // access looks for a file named "-" in the test's working directory.
    EXPECT_NE(::access("-", F_OK), 0) << "no file named -";
}

// Containers and payloads pass a piece at a time: a record larger than the address space allowed
// is judged, extracted and made.
TEST_F(ImgtoolCliTest, InputsLargerThanItsMemoryAreStreamed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    // 96 MiB, i.e. 100663296 bytes.
    constexpr uint32_t kSize = 96u << 20;
    // A 16-byte header: the CRC, the payload length, the type, then the value stored at byte 12.
    std::string head(16, '\0');
    // Big-endian fields: payload length at byte 4, type at byte 8.
    crypto::store32be(reinterpret_cast<uint8_t*>(head.data()) + 4, kSize);
    crypto::store32be(reinterpret_cast<uint8_t*>(head.data()) + 8, kTypeVelta);
    crypto::store32be(reinterpret_cast<uint8_t*>(head.data()) + 12, 0x01000000);
    // The CRC covers header bytes 4 to 15 and then the payload. It is continued one MiB at a time
    // over the 96 MiB of zeros.
    uint32_t crc = image_crc32(head.data() + 4, 12, kCrcStart);
    const std::string zeros(1 << 20, '\0');
    for (uint32_t i = 0; i < kSize >> 20; ++i) crc = image_crc32(zeros.data(), zeros.size(), crc);
    // The finished CRC goes into the first four bytes.
    crypto::store32be(reinterpret_cast<uint8_t*>(head.data()), crc);
    ASSERT_TRUE(sim::write_file(host("big.img"), head));
    // truncate extends the file to 16 + kSize bytes, filling the payload with zeros without
    // writing them.
    ASSERT_EQ(::truncate(host("big.img").c_str(), 16 + kSize), 0);
    // A second file of kSize zero bytes, for create to read.
    ASSERT_EQ(::truncate(file("zeros", 0).c_str(), kSize), 0);
    // ulimit -v 64000 caps imgtool's address space at 64000 KiB, about 62.5 MiB, which is below
    // the 96 MiB payload. Every command must therefore stream its input.
    const std::string limit = "ulimit -v 64000; " + std::string(std::getenv("IMGTOOL")) + " ";
    const ChildRun info = run_shell(limit + "info " + host("big.img"));
    EXPECT_EQ(info.status, 0) << info.output;
    // info must report the payload size and a good CRC.
    EXPECT_THAT(info.output, HasSubstr("payload  100663296 bytes  crc good"));
    // wc -c counts the bytes extract wrote into the pipe.
    EXPECT_EQ(run_shell(limit + "extract " + host("big.img") + " --type velta -o - | wc -c").output, "100663296\n");
    const ChildRun create = run_shell(limit + "create -o " + host("made.img") + " --type velta --version 1.0.0.0 " +
                                      "--header 1 " + host("zeros"));
    EXPECT_EQ(create.status, 0) << create.output;
    // create with --header 1 must reproduce the hand-built file byte for byte, header layout and
    // CRC included.
    EXPECT_EQ(run_shell("cmp " + host("made.img") + " " + host("big.img")).status, 0);
}

}  // namespace
