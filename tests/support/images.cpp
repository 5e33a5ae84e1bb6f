/*
 * Builds test images: gzip tar archives made by running the host's mkdir, tar and gzip through the
 * shell, and container records around payloads. Any shell step that fails prints its command and
 * output, then aborts the test program.
 */
#include "support/images.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "image/crc32.h"
#include "image/record_writer.h"
#include "sim/board.h"
#include "support/host.h"

namespace {

void run(const std::string& command) {
    const ChildRun run = run_shell(command);
    if (run.status == 0) return;
    std::fprintf(stderr, "%s: %s", command.c_str(), run.output.c_str());
    std::abort();
}

}  // namespace

std::string make_archive(const std::string& work_dir, const std::map<std::string, std::string>& files) {
    const std::string root = work_dir + "/archive-root";
    // Clearing the root first keeps files from an earlier call in the same work_dir out of this
    // archive.
    remove_tree(root);
    run("mkdir -p '" + root + "'");
    for (const auto& [path, contents] : files) {
        const std::string host = root + "/" + path;
        run("mkdir -p \"$(dirname '" + host + "')\"");
        // rfind at position 0 tests whether the contents start with #!, and such a file is made
        // executable.
        sim::write_file(host, contents, contents.rfind("#!", 0) == 0 ? 0755 : 0644);
    }
    const std::string tarball = work_dir + "/archive.tar.gz";
    // "-C root ." stores paths relative to the root, so home/bin/x is archived as ./home/bin/x.
    run("tar czf '" + tarball + "' -C '" + root + "' .");
    std::string bytes;
    sim::read_file(tarball, &bytes);
    return bytes;
}

std::string gzip_bytes(const std::string& work_dir, const std::string& bytes) {
    const std::string plain = work_dir + "/plain";
    sim::write_file(plain, bytes);
    // -n leaves the name and time out of the gzip header, so equal input gives equal bytes. -f
    // lets an earlier plain.gz be overwritten.
    run("gzip -n -f '" + plain + "'");
    std::string packed;
    sim::read_file(plain + ".gz", &packed);
    return packed;
}

std::vector<uint8_t> make_record(uint32_t type, const std::string& payload, int header_version, uint32_t id) {
    std::vector<uint8_t> record =
        build_record(type, id, header_version, {}, reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
    RecordHeader h;
    // The version block is added only to boot loader records whose payload is long enough and
    // whose header decodes. Every other record returns as built.
    const bool block_fits = payload.size() >= kVersionBlockOffset + kRecordHeadLength;
    if (type != kTypeBootLoader || !block_fits || decode_record_header(record.data(), &h) != HeaderCheck::ok)
        return record;
    // A boot loader carries its version block, as the release tools write it.
    std::memcpy(record.data() + h.header_length + kVersionBlockOffset + 4, record.data() + 4, 12);
    // The copy changed bytes after the CRC was computed. So the CRC over everything past the first
    // 4 bytes is computed again and stored big-endian in those 4 bytes.
    crypto::store32be(record.data(), image_crc32(record.data() + 4, record.size() - 4, kCrcStart));
    return record;
}

std::map<std::string, std::string> demo_application() {
    return {
        {"home/bin/mp.elf.strip", "#!/bin/sh\necho \"application A=$A B=$B\"\n"},
        {"home/bin/install.sh", "#!/bin/sh\necho \"install script ran\"\n"},
        {"home/bin/env-setup", "A 1\nB\n2\n"},
    };
}
