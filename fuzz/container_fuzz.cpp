// A container as the boot search walks it and as the installer takes it, with
// the console's answers from the input.
//
// Input: a flags byte, a console script length byte, the console script, then the
// container. Flags: bits 0-1 the slot argument (3 counts as 2), bit 2 skip same
// versions, bit 3 give every record its correct CRC first (so that the fuzzer gets
// past the CRC checks), bit 4 low security mode on, bit 5 the root file system
// partition holds the container (else it is erased), which decides whether the
// switch runs developer images.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "fuzz_board.h"
#include "image/container.h"
#include "image/crc32.h"
#include "install/installer.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "security/signature_policy.h"

namespace {

constexpr char kContainerPath[] = "/tmp/image";
constexpr size_t kPartitionSize = 65536;
const char* const kFlashRoles[] = {"uboot", "devicetree", "kernel", "rfs", "rescue"};
const char* const kInstalledFiles[] = {"/user/images/image1", "/user/images/image2", "/user/images/uboot-hdr",
                                       "/tmp/lowsec"};

// Calls fn(offset, header) for each record in the order the installer walks them.
template <typename Fn>
void walk_records(const std::vector<uint8_t>& c, Fn fn) {
    for (uint64_t position = 0; position + kRecordProbeLength <= c.size();) {
        RecordHeader header;
        if (decode_record_header(c.data() + position, &header) != HeaderCheck::ok) return;
        if (!fn(position, header)) return;
        position += header.total_length;
    }
}

void fix_crcs(std::vector<uint8_t>& c) {
    walk_records(c, [&](uint64_t position, const RecordHeader& header) {
        const uint64_t available = std::min<uint64_t>(header.total_length, c.size() - position);
        crypto::store32be(c.data() + position, image_crc32(c.data() + position + 4, available - 4, kCrcStart));
        return true;
    });
}

bool has_application(const std::vector<uint8_t>& c) {
    bool found = false;
    walk_records(c, [&](uint64_t, const RecordHeader& header) {
        found = found || header.type == kTypeApplication;
        return !found;
    });
    return found;
}

void check(bool holds) {
    if (!holds) std::abort();
}

// Slot 0 asks at an application record, and the answer may boot it, which ends the
// process: such an installation runs in a child, whose sanitizer findings abort it.
void install_in_child(uint8_t skip_same_version) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        install_image_file(kContainerPath, skip_same_version, 0);
        ::_exit(0);
    }
    int status = 0;
    // libFuzzer's time-out watchdog is a SIGALRM without SA_RESTART: the wait may be interrupted.
    pid_t waited;
    do waited = pid > 0 ? ::waitpid(pid, &status, 0) : -1;
    while (waited < 0 && errno == EINTR);
    check(waited == pid && !WIFSIGNALED(status));
}

void boot_search() {
    os::UniqueFd file(os::open(kContainerPath, O_RDONLY));
    RecordHeader header;
    uint64_t offset = 0;
    if (!find_bootable_subimage(file.get(), &header, &offset)) return;
    check(header.type == kTypeApplication || header.type == kTypeDiagnostics);
    check(header.header_length >= kRecordHeadLength && header.total_length >= header.header_length);

    // The record as far as the file holds it, as the boot and the policy read it.
    std::vector<uint8_t> record(std::min<uint64_t>(header.total_length, 1 << 20));
    const ssize_t n = os::pread(file.get(), record.data(), record.size(), static_cast<off_t>(offset));
    if (n <= 0) return;
    record.resize(static_cast<size_t>(n));
    if (header.version == 3 && header.header_length <= record.size()) {
        const uint8_t* signature = nullptr;
        uint16_t length = 0;
        if (find_signature(record.data(), header.header_length, &signature, &length) == 1)
            check(signature >= record.data() && signature + length <= record.data() + header.header_length);
    }
    SignedParts parts;
    if (find_signed_parts(record.data(), static_cast<uint32_t>(record.size()), &parts) == Signature::present) {
        const uint8_t* end = record.data() + record.size();
        check(parts.signature + parts.signature_length <= end);
        check(parts.payload >= record.data() && parts.payload + parts.payload_length <= end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::map<std::string, std::string> settings;
    // Small partitions of small blocks keep every flash write quick.
    for (const char* role : kFlashRoles) {
        settings[std::string("partition.") + role + ".size"] = std::to_string(kPartitionSize);
        settings[std::string("partition.") + role + ".erase"] = "4096";
    }
    fuzz::make_board(settings);
    CRYPTO_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t script_length = std::min<size_t>(data[1], size - 2);
    const std::string script(reinterpret_cast<const char*>(data + 2), script_length);
    std::vector<uint8_t> container(data + 2 + script_length, data + size);
    if (flags & 0x08) fix_crcs(container);

    // What an earlier input installed is gone: erased partitions, no slot files.
    for (const char* role : kFlashRoles) fuzz::put_file((std::string("/dev/mtd-") + role).c_str(), nullptr, 0);
    for (const char* path : kInstalledFiles) ::unlink(fuzz::host_path(path).c_str());
    if (flags & 0x20)
        fuzz::put_file("/dev/mtd-rfs", container.data(), std::min<size_t>(container.size(), kPartitionSize));
    fuzz::power_on(script);
    if (flags & 0x10) fuzz::put_file("/tmp/lowsec", nullptr, 0);
    fuzz::put_file(kContainerPath, container.data(), container.size());

    boot_search();
    const int slot = std::min(flags & 0x03, 2);
    if (slot == 0 && has_application(container))
        install_in_child(flags & 0x04);
    else
        install_image_file(kContainerPath, flags & 0x04, slot);
    return 0;
}

// A sanitizer finding in a child ends it with a signal that the parent sees.
extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
