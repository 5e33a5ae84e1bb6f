// imgtool: builds, inspects, signs and verifies the image containers that the switch installs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/build_version.h"
#include "imgtool.h"

namespace {

const char kUsage[] =
    "usage: imgtool COMMAND [OPTIONS] ...\n"
    "Builds, inspects, signs and verifies the image containers that the switch installs,\n"
    "judging each record as the switch's installer does.\n"
    "\n"
    "commands:\n"
    "  create    write one sub-image record, signed or not, to a new container or append it\n"
    "  info      each record as the switch's installer takes it (flash dumps too)\n"
    "  verify    the same, checking signatures against public keys\n"
    "  extract   write one record's payload to a file\n"
    "  resign    replace the signatures of a container's signed records\n"
    "  keys      fingerprints of key files, and the keys built into a bootmgr\n"
    "\n"
    "  imgtool COMMAND --help   a command's own page\n"
    "  imgtool --version        the version and the git description of the build\n"
    "\n"
    "exit status, the same for every command:\n"
    "  0  done; every record is one the switch installs\n"
    "  1  a record (or the file) the switch would refuse\n"
    "  2  unusable input: a missing file, a bad key, a bad option\n";

const char kSigningOptions[] =
    "  --sign PRIVATE.pem    sign with this RSA-2048 private key (PEM); an encrypted key asks for its\n"
    "                        pass phrase once at the terminal, unless --passin gives it\n"
    "  --passin SOURCE       the pass phrase as OpenSSL takes it: pass:TEXT, env:VAR, file:PATH, fd:N\n"
    "  --sign-with CMD       sign through a command (run by /bin/sh): it reads the payload's 32-byte\n"
    "                        SHA-256 digest on its standard input and writes the 256-byte PKCS#1 v1.5\n"
    "                        signature on its standard output, for instance\n"
    "                        'openssl pkeyutl -sign -inkey KEY -pkeyopt digest:sha256'\n"
    "  --key PUBLIC.pem      with --sign-with: the public half of the key that signs\n"
    "Every signature is checked with the switch's own verifier against the key's public half\n"
    "before anything is written; a key the switch cannot hold (not RSA-2048 with exponent 65537,\n"
    "a PEM form other than 451 characters, a file over 500 bytes) is refused.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
    bool signing;
};

const Command kCommands[] = {
    {"create", cmd_create,
     "usage: imgtool create -o OUT --type TYPE --version A.B.C.D [--header 1|2|3] [--append]\n"
     "                      [--set-version-block] [SIGNING OPTIONS] PAYLOAD\n"
     "Writes one sub-image record of PAYLOAD with its CRC (header version 3 by default).\n"
     "  -o OUT                the container to write (replaced unless --append)\n"
     "  --append              add the record to OUT, which must already be a container\n"
     "  --type TYPE           app, uboot, kernel, rfs, dtb, diags or velta\n"
     "  --version A.B.C.D     the sub-image version, each number 0 to 255\n"
     "  --header 1|2|3        the header version; signatures need 3\n"
     "  --set-version-block   uboot: write the record's version block at offset 240 of the payload,\n"
     "                        which a boot loader must otherwise carry already\n"
     "A record over its type's size limit is written, and the exit status is 1.\n",
     true},
    {"info", cmd_info,
     "usage: imgtool info [--json] [--key PUBLIC.pem ...] FILE\n"
     "One line per record, as the switch's installer takes it: number, offset, type, version, header,\n"
     "payload, CRC, signature and the installer's verdict with its reason. Erased flash (0xFF) where a\n"
     "header would start ends the walk, so a partition dump reads as its records.\n"
     "  --key PUBLIC.pem      check signatures with this key too (any number of times)\n"
     "  --json                one JSON object with one object per record\n",
     false},
    {"verify", cmd_verify,
     "usage: imgtool verify [--json] --key PUBLIC.pem [--key PUBLIC.pem ...] FILE\n"
     "Every check the switch's installer makes before it writes: the header, the CRC, the size\n"
     "limit of the type and, for the kernel, root file system, device tree and application, the\n"
     "signature against the keys given (production first, then development). Boot loader,\n"
     "diagnostics and VELTA records are installed without a signature check, and say so.\n"
     "  --key PUBLIC.pem      a public key the switch holds\n"
     "  --json                one JSON object with one object per record\n",
     false},
    {"extract", cmd_extract,
     "usage: imgtool extract FILE (--record N | --type TYPE) -o OUT\n"
     "Writes the payload of one record, the bytes after its header, as the switch unpacks it.\n"
     "A record whose CRC does not hold is not extracted (exit status 1).\n"
     "  --record N            the N-th record, counted from 1 as info lists them\n"
     "  --type TYPE           the first record of the type\n"
     "  -o OUT                the file to write\n",
     false},
    {"resign", cmd_resign,
     "usage: imgtool resign FILE [-o OUT] SIGNING OPTIONS\n"
     "Replaces the signature in every signed record with one made by the key given; the payload,\n"
     "the header and its other entries stay as they are, the CRC follows. Records whose CRC does not\n"
     "hold are refused (exit status 1).\n"
     "  -o OUT                write the result there instead of replacing FILE\n",
     true},
    {"keys", cmd_keys,
     "usage: imgtool keys fingerprint PEM...\n"
     "       imgtool keys builtin BOOTMGR-BINARY\n"
     "fingerprint: the SHA-256 of each key's DER public key, as\n"
     "  openssl pkey -pubin -in PUBLIC.pem -outform DER | sha256sum\n"
     "prints it; a public key or an unencrypted private key. TEST KEY marks the repository's test pairs.\n"
     "builtin: the fingerprints of the production and development keys built into a bootmgr (or\n"
     "bootmgr-sim), and TEST KEYS when they are the repository's test pairs.\n",
     false},
};

bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "imgtool: missing COMMAND\nTry 'imgtool --help'.\n");
        return kExitUnusable;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitGood;
    }
    if (command == "--version") {
        std::printf("imgtool %s\n", kBuildVersion);
        return kExitGood;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands) {
        if (command != c.name) continue;
        if (wants_help(args)) {
            std::fputs(c.help, stdout);
            if (c.signing) std::printf("signing options:\n%s", kSigningOptions);
            return kExitGood;
        }
        return c.run(args);
    }
    std::fprintf(stderr, "imgtool: unknown command '%s'\nTry 'imgtool --help'.\n", command.c_str());
    return kExitUnusable;
}
