// The helpers imgtool's commands share: options, messages, files, names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgtool.h"
#include "os/io.h"

namespace {

// One table serves both directions: type_from_name looks up by name, type_name by number.
struct TypeName {
    const char* name;
    uint32_t type;
};

const TypeName kTypeNames[] = {
    {"app", kTypeApplication}, {"uboot", kTypeBootLoader},  {"kernel", kTypeKernel}, {"rfs", kTypeRootFs},
    {"dtb", kTypeDeviceTree},  {"diags", kTypeDiagnostics}, {"velta", kTypeVelta},
};

}  // namespace

// When an option repeats, the last value wins. An absent option gives "", and so does a flag,
// because flags store "".
std::string CommandLine::value(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? "" : it->second.back();
}

// Options and operands may be mixed in any order. Each flag occurrence adds one "" entry, so a
// flag's count is the size of its vector.
bool parse_command_line(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, CommandLine* line,
                        std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and anything not starting with '-' are operands; "--" is looked up like any
        // other option.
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
        // The value is the next argument even when it starts with '-': with -o taking a value, "-o
        // -x" gives -o the value "-x".
        line->options[a].push_back(args[++i]);
    }
    return true;
}

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "imgtool: %s: %s\nTry 'imgtool %s --help'.\n", command.c_str(), message.c_str(),
                 command.c_str());
    // Usage mistakes all end with kExitUnusable; other failures go through fail with their own
    // status.
    return kExitUnusable;
}

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "imgtool: %s\n", message.c_str());
    return status;
}

InputFile::~InputFile() {
    // A failed open leaves fd at -1, so nothing is closed. A file that opened but failed the
    // checks is closed here.
    if (fd >= 0) ::close(fd);
}

bool open_input(const std::string& path, InputFile* file, std::string* error) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    file->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    // Size, device and inode come from the same fstat, so they describe the file as opened, not as
    // the name may lead later.
    file->size = static_cast<uint64_t>(st.st_size);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    return true;
}

bool read_at(const InputFile& file, const std::string& path, void* dest, size_t count, uint64_t offset,
             std::string* error) {
    // errno is cleared so a short read with no error is told apart from a failing read. The first
    // gives "ends before its records do", the second the system's message.
    errno = 0;
    const size_t n = os::pread_up_to(file.fd, dest, count, offset);
    if (n == count) return true;
    *error = path + ": " + (errno != 0 ? std::strerror(errno) : "ends before its records do");
    return false;
}

bool read_file(const std::string& path, size_t limit, std::string* bytes, std::string* error) {
    InputFile file;
    if (!open_input(path, &file, error)) return false;
    // The limit is checked before resize, so a large file is refused before any memory is taken
    // for it. The read then expects exactly the fstat size.
    if (file.size > limit) {
        *error = path + ": " + std::to_string(file.size) + " bytes, more than the " + std::to_string(limit) +
                 " that such a file holds";
        return false;
    }
    bytes->resize(file.size);
    return read_at(file, path, bytes->data(), bytes->size(), 0, error);
}

Replacement::~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    // A replacement that was never committed removes its temporary, and the original file stays as
    // it was.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool Replacement::begin(const std::string& path, std::string* error) {
    path_ = path;
    target_ = path;
    struct stat st;
    // A link is resolved so that the file it leads to is replaced while the link itself stays. A
    // link that leads nowhere is refused.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) {
            *error = path + ": a link to a file that does not exist; imgtool writes through links to files only";
            return false;
        }
        target_ = resolved;
        std::free(resolved);
    }
    if (::stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *error = path + ": not a regular file; imgtool replaces files only";
            return false;
        }
        // Replacing keeps the old permission bits, owner and group.
        mode_ = st.st_mode & 07777;
        replaces_ = true;
        owner_ = st.st_uid;
        group_ = st.st_gid;
    } else {
        // umask can only be read by setting it, so it is set and put back at once. With umask 022,
        // a new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // The temporary sits in the target's own folder so rename never crosses file systems:
    // out/a.img gives out/.a.img.imgtool-XXXXXX, and a.img gives .a.img.imgtool-XXXXXX in the
    // current folder.
    std::string pattern = (slash == std::string::npos ? "" : folder) + "." + name + ".imgtool-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        *error = path + ": cannot make a temporary in " + folder + ": " + std::strerror(errno);
        return false;
    }
    temporary_ = pattern;
    return true;
}

bool Replacement::write(const void* bytes, size_t count, std::string* error) {
    if (os::write_all(fd_, bytes, count)) return true;
    *error = path_ + ": " + std::strerror(errno);
    return false;
}

bool Replacement::commit(std::string* error) {
    // Only root may give a file away; anyone else's new file is theirs, as any rewrite would make it.
    if (replaces_ && ::fchown(fd_, owner_, group_) != 0) errno = 0;
    // fchmod sets the mode chosen in begin, and fsync puts the contents on disk before the name
    // points at them.
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
        // fd_ is marked closed even when a step failed, so the destructor does not close it again.
        // temporary_ is still set, so the destructor removes it.
        fd_ = -1;
        *error = path_ + ": " + std::strerror(errno);
        return false;
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Once renamed, the temporary name no longer exists, so clearing it stops the destructor from
    // unlinking anything.
    temporary_.clear();
    // The rename itself lasts once the folder is synced.
    const size_t slash = target_.rfind('/');
    // A target without a slash lives in the current folder, so "." is synced. A folder that cannot
    // be opened or synced is not reported.
    const int folder = ::open(slash == std::string::npos ? "." : target_.substr(0, slash + 1).c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool parse_switch(const std::string& text, SwitchKind* kind, std::string* error) {
    static const struct {
        const char* name;
        SwitchKind kind;
    } kKinds[] = {
        {"production", {false, false}},
        {"developer", {true, false}},
        {"low-security", {false, true}},
        {"developer,low-security", {true, true}},
        {"low-security,developer", {true, true}},
    };
    // Names must match exactly. Both orders of the combined form are accepted, and SwitchKind
    // holds developer first, then low security.
    for (const auto& k : kKinds) {
        if (text != k.name) continue;
        *kind = k.kind;
        return true;
    }
    *error = "--switch takes production, developer, low-security or developer,low-security, not '" + text + "'";
    return false;
}

std::string switch_name(const SwitchKind& kind) {
    // Always writes developer first, so "low-security,developer" comes back as
    // "developer,low-security".
    if (kind.developer && kind.low_security) return "developer,low-security";
    if (kind.developer) return "developer";
    return kind.low_security ? "low-security" : "production";
}

// Exact, case-sensitive match against the seven names; an unknown name leaves type unchanged.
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
    // An unknown type prints in hex: 0x2a gives "type 0x0000002a", 16 characters with the
    // terminator, within the 24-byte buffer.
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
