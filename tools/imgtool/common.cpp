// The helpers imgtool's commands share: options, messages, files, names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imgtool.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct TypeName {
    const char* name;
    uint32_t type;
};

const TypeName kTypeNames[] = {
    {"app", kTypeApplication}, {"uboot", kTypeBootLoader},  {"kernel", kTypeKernel}, {"rfs", kTypeRootFs},
    {"dtb", kTypeDeviceTree},  {"diags", kTypeDiagnostics}, {"velta", kTypeVelta},
};

}  // namespace

std::string CommandLine::value(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? "" : it->second.back();
}

bool parse_command_line(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, CommandLine* line,
                        std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') {
            line->operands.push_back(a);
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs)
            if (a == s.name) spec = &s;
        if (!spec) {
            *error = "unknown option '" + a + "'";
            return false;
        }
        if (!spec->takes_value) {
            line->options[a].push_back("");
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = "option '" + a + "' needs a value";
            return false;
        }
        line->options[a].push_back(args[++i]);
    }
    return true;
}

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "imgtool: %s: %s\nTry 'imgtool %s --help'.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUnusable;
}

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "imgtool: %s\n", message.c_str());
    return status;
}

bool read_file(const std::string& path, std::string* bytes, std::string* error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bytes->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes->append(buf, n);
    if (std::ferror(f.get())) {
        *error = path + ": read failed";
        return false;
    }
    return true;
}

bool write_file(const std::string& path, const uint8_t* bytes, size_t length, const char* mode, std::string* error) {
    File f(std::fopen(path.c_str(), mode));
    if (!f || std::fwrite(bytes, 1, length, f.get()) != length || std::fflush(f.get()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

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
