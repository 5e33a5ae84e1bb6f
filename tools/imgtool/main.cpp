// imgtool: builds, inspects, signs and verifies the image containers that the switch installs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/build_version.h"
#include "imgtool.h"

namespace {

// Printed for imgtool --help, -h, or help with no command, after which main returns kExitGood.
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
    "  imgtool COMMAND --help   a command's own page (or imgtool help COMMAND)\n"
    "  imgtool --version        the version and the git description of the build\n"
    "\n"
    "exit status, the same for every command:\n"
    "  0  done; every record is one the switch installs\n"
    "  1  a record (or the file) the switch would refuse\n"
    "  2  unusable input: a missing file, a bad key, a bad option\n"
    "\n"
    "Containers and payloads are read a piece at a time and must be regular files; a file is\n"
    "written to a temporary beside it and renamed over it only once whole.\n";

// Appended, after the command's own text, to the help of each command whose judging flag is set.
const char kSwitchOption[] =
    "  --switch KIND         the switch to judge for: production (the default: only the production key\n"
    "                        counts), developer (it runs developer images: its root file system is not\n"
    "                        production-signed), low-security (low security mode is on), or\n"
    "                        developer,low-security (both: it asks \"Install image anyway?\" about an\n"
    "                        image that fails every check; imgtool counts that as refused)\n";

// Appended under a "signing options:" heading to the help of each command whose signing flag is
// set.
const char kSigningOptions[] =
    "  --sign PRIVATE.pem    sign with this RSA-2048 private key (PEM); an encrypted key asks for its\n"
    "                        pass phrase once at the terminal, unless --passin gives it\n"
    "  --passin SOURCE       the pass phrase as OpenSSL takes it: pass:TEXT, env:VAR, file:PATH, fd:N,\n"
    "                        stdin; without a terminal an encrypted key needs it\n"
    "  --sign-with CMD       sign through a command (run by /bin/sh): it reads the payload's 32-byte\n"
    "                        SHA-256 digest on its standard input and writes the 256-byte PKCS#1 v1.5\n"
    "                        signature on its standard output, for instance\n"
    "                        'openssl pkeyutl -sign -inkey KEY -pkeyopt digest:sha256'\n"
    "  --key PUBLIC.pem      with --sign-with: the public half of the key that signs\n"
    "Every signature is checked with the switch's own verifier against the key's public half\n"
    "before anything is written, and a command's answer that is not a PKCS#1 v1.5 SHA-256\n"
    "signature of the digest is named for what it is; a key the switch cannot hold (not RSA-2048\n"
    "with exponent 65537, a PEM form other than 451 characters, a file over 500 bytes) is refused.\n";

// One entry per sub-command; main finds it by exact name and either runs it or prints its help.
struct Command {
    const char* name;
    // Receives the arguments after the command name, options included; its return value becomes
    // the process exit status.
    int (*run)(const std::vector<std::string>&);
    // The command's own page, which main extends with the shared option texts.
    const char* help;
    // Set only for create and resign in kCommands.
    bool signing;
    bool judging;  // takes --switch
};

// Searched in order by exact name; each help text ends with a newline, so the shared texts start
// on lines of their own.
const Command kCommands[] = {
    {"create", cmd_create,
     "usage: imgtool create -o OUT --type TYPE --version A.B.C.D [--header 1|2|3] [--append]\n"
     "                      [--set-version-block] [--switch KIND] [SIGNING OPTIONS] PAYLOAD\n"
     "Writes one sub-image record of PAYLOAD with its CRC (header version 3 by default).\n"
     "  -o OUT                the container to write (replaced unless --append; a link is followed)\n"
     "  --append              add the record to OUT, which must already be a container\n"
     "  --type TYPE           app, uboot, kernel, rfs, dtb, diags or velta\n"
     "  --version A.B.C.D     the sub-image version, each number 0 to 255\n"
     "  --header 1|2|3        the header version; signatures need 3\n"
     "  --set-version-block   uboot: write the record's version block at offset 240 of the payload,\n"
     "                        which a boot loader must otherwise carry already\n"
     "A record the switch would refuse (over its type's size limit, or unsigned where the switch\n"
     "checks signatures) is written all the same, with a warning, and the exit status is 1.\n",
     true, true},
    {"info", cmd_info,
     "usage: imgtool info [--json] [--switch KIND] [--key PRODUCTION.pem [--key DEVELOPMENT.pem]] FILE\n"
     "One line per record, as the switch's installer takes it: number, offset, type, version, header,\n"
     "payload, CRC, signature and the installer's verdict with its reason. Padding to the end of the\n"
     "file (all 0xFF as erased flash, all 0x00, or all 0x1A as XMODEM pads) ends the walk as it ends\n"
     "the switch's, so a partition dump reads as its records.\n"
     "  --key PUBLIC.pem      the switch's production key, and a second time its development key\n"
     "  --json                one JSON object with one object per record\n",
     false, true},
    {"verify", cmd_verify,
     "usage: imgtool verify [--json] [--switch KIND] --key PRODUCTION.pem [--key DEVELOPMENT.pem] FILE\n"
     "Every check the switch's installer makes before it writes: the header, the CRC, the size\n"
     "limit of the type, the boot loader's version block and, for the kernel, root file system,\n"
     "device tree and application, the signature: which key it verifies with, and whether that key\n"
     "counts on the switch. Boot loader, diagnostics and VELTA records are installed without a\n"
     "signature check, and say so.\n"
     "  --key PUBLIC.pem      the switch's production key, and a second time its development key\n"
     "  --json                one JSON object with one object per record\n",
     false, true},
    {"extract", cmd_extract,
     "usage: imgtool extract FILE (--record N | --type TYPE) -o OUT\n"
     "Writes the payload of one record, the bytes after its header, as the switch unpacks it.\n"
     "A record whose CRC does not hold is not extracted (exit status 1).\n"
     "  --record N            the N-th record, counted from 1 as info lists them\n"
     "  --type TYPE           the first record of the type\n"
     "  -o OUT                the file to write (a link is followed; FILE itself is refused), or - for\n"
     "                        standard output\n",
     false, false},
    {"resign", cmd_resign,
     "usage: imgtool resign FILE [-o OUT] SIGNING OPTIONS\n"
     "Replaces the signature in every signed record with one made by the key given; the payload,\n"
     "the header and its other entries stay as they are, the CRC follows. Records whose CRC does not\n"
     "hold are refused (exit status 1), and nothing is written unless every signature is replaced.\n"
     "  -o OUT                write the result there instead of replacing FILE (a link is followed)\n",
     true, false},
    {"keys", cmd_keys,
     "usage: imgtool keys fingerprint [--serial SERIAL] FILE...\n"
     "       imgtool keys builtin BOOTMGR-BINARY\n"
     "fingerprint: the SHA-256 of each key's DER public key, as\n"
     "  openssl pkey -pubin -in PUBLIC.pem -outform DER | sha256sum\n"
     "prints it; a public key or an unencrypted private key. TEST KEY marks the repository's test pairs.\n"
     "With --serial, each FILE is a switch's own key file (/user/production_key.pub.pem,\n"
     "/user/development_key.pub.pem), encrypted under the unit's serial number: SERIAL is the\n"
     "EEPROM's 12 serial bytes as up to 12 characters (zero bytes follow), or hex: and 24 digits;\n"
     "a unit whose EEPROM could not be read keyed its files with plinkvestrow.\n"
     "builtin: the fingerprints of the production and development keys built into a bootmgr (or\n"
     "bootmgr-sim), and TEST KEYS when they are the repository's test pairs.\n",
     false, false},
};

// Every argument is scanned, so --help or -h anywhere after the command, even where an option's
// value would stand, shows the help instead of running the command.
bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // With no command at all, nothing goes to standard output and the exit status is
    // kExitUnusable.
    if (argc < 2) {
        std::fprintf(stderr, "imgtool: missing COMMAND\nTry 'imgtool --help'.\n");
        return kExitUnusable;
    }
    const std::string command = argv[1];
    // help on its own gives the general usage; help followed by a name goes on to that command's
    // page below.
    if (command == "--help" || command == "-h" || (command == "help" && argc == 2)) {
        std::fputs(kUsage, stdout);
        return kExitGood;
    }
    // --version is recognised only as the first argument; after a command name it is passed to
    // that command.
    if (command == "--version") {
        std::printf("imgtool %s\n", kBuildVersion);
        return kExitGood;
    }
    // Everything after the command name, passed on unchanged.
    std::vector<std::string> args(argv + 2, argv + argc);
    // imgtool help COMMAND is imgtool COMMAND --help.
    const bool help = command == "help";
    // For help COMMAND the name is the first remaining argument; argc is at least 3 here, so args
    // is not empty.
    const std::string name = help ? args.front() : command;
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        // Help takes precedence: the command's function is never called when help is asked for.
        if (help || wants_help(args)) {
            std::fputs(c.help, stdout);
            // Shared option texts go only to commands flagged for them, so create gets both, info
            // and verify get the switch text, and keys gets neither.
            if (c.judging) std::printf("%s", kSwitchOption);
            if (c.signing) std::printf("signing options:\n%s", kSigningOptions);
            return kExitGood;
        }
        // The command's own return value is main's exit status.
        return c.run(args);
    }
    // An unknown name after help is reported the same way as an unknown command.
    std::fprintf(stderr, "imgtool: unknown command '%s'\nTry 'imgtool --help'.\n", name.c_str());
    return kExitUnusable;
}
