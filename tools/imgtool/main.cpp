// imgtool: builds and inspects the image containers that the switch installs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/container.h"
#include "imgtool.h"

namespace {

const char kUsage[] =
    "usage: imgtool COMMAND ...\n"
    "  create -o OUT [--append] --type TYPE --version A.B.C.D [--header 1|2|3] [--set-version-block]\n"
    "         [--sign PRIVATE.pem] PAYLOAD\n"
    "      writes one sub-image record (header version 3 by default) with its CRC;\n"
    "      --sign adds the payload's RSA signature (SHA-256, PKCS#1 v1.5) to a version 3 header.\n"
    "      TYPE is app, uboot, kernel, rfs, dtb, diags or velta. A boot loader payload must\n"
    "      carry the record's version block at offset 240, or --set-version-block writes it.\n"
    "  info FILE\n"
    "      one line per record; exits 1 when any record is damaged.\n"
    "  verify FILE --key PUBLIC.pem [--key PUBLIC.pem ...]\n"
    "      each record's CRC and signature as the switch judges them; exits 0 when all\n"
    "      verify, 1 when any does not, 2 when the file or a key cannot be used.\n";

struct TypeName {
    const char* name;
    uint32_t type;
};

const TypeName kTypeNames[] = {
    {"app", kTypeApplication}, {"uboot", kTypeBootLoader},  {"kernel", kTypeKernel}, {"rfs", kTypeRootFs},
    {"dtb", kTypeDeviceTree},  {"diags", kTypeDiagnostics}, {"velta", kTypeVelta},
};

}  // namespace

bool type_from_name(const std::string& name, uint32_t* type) {
    for (const TypeName& t : kTypeNames) {
        if (name == t.name) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

std::string type_name(uint32_t type) {
    for (const TypeName& t : kTypeNames)
        if (type == t.type) return t.name;
    char text[24];
    std::snprintf(text, sizeof text, "type 0x%08x", type);
    return text;
}

bool parse_version(const std::string& text, uint32_t* id) {
    uint32_t value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        size_t digits = 0;
        unsigned number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            number = number * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || number > 255) return false;
        value = value << 8 | number;
    }
    if (at != text.size()) return false;
    *id = value;
    return true;
}

std::string version_text(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return text;
}

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "imgtool: %s\n", message.c_str());
    return status;
}

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") return cmd_create(args);
    if (command == "info") return cmd_info(args);
    if (command == "verify") return cmd_verify(args);
    std::fprintf(stderr, "imgtool: unknown command '%s'\n%s", command.c_str(), kUsage);
    return 2;
}
