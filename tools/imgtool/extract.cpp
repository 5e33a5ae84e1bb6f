// imgtool extract: one record's payload, as the switch unpacks it (the boot loader's flash
// image, the application's archive, the kernel's bytes after its header), streamed to a file
// or to standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgtool.h"
#include "os/io.h"

namespace {

const RecordReport* chosen_record(const ContainerReport& report, const CommandLine& line, std::string* error) {
    // --record counts from 1. strtol must use the whole text, so an empty text, "2x" or 0 is
    // refused. Example: "2" in a file of 3 records gives records[1].
    if (line.has("--record")) {
        const std::string text = line.value("--record");
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || n < 1 || n > static_cast<long>(report.records.size())) {
            *error = "no record " + text + " (the file holds " + std::to_string(report.records.size()) + ")";
            return nullptr;
        }
        return &report.records[n - 1];
    }
    uint32_t type;
    const std::string name = line.value("--type");
    if (!type_from_name(name, &type)) {
        *error = "unknown type '" + name + "' (app, uboot, kernel, rfs, dtb, diags, velta)";
        return nullptr;
    }
    // Without --record, the first record of that type in file order is chosen.
    for (const RecordReport& r : report.records)
        if (r.header.type == type) return &r;
    *error = "no " + name + " record in the file";
    return nullptr;
}

}  // namespace

int cmd_extract(const std::vector<std::string>& args) {
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, {{"--record", true}, {"--type", true}, {"-o", true}}, &line, &error))
        return usage_error("extract", error);
    // Comparing the two has() results requires exactly one of --record and --type.
    if (line.operands.size() != 1 || line.value("-o").empty() || line.has("--record") == line.has("--type"))
        return usage_error("extract", "needs FILE, --record N or --type TYPE, and -o OUT (- for standard output)");
    const std::string& path = line.operands[0];
    const std::string out = line.value("-o");
    InputFile file;
    if (!open_input(path, &file, &error)) return fail(kExitUnusable, "extract: " + error);
    struct stat st;
    // Device and inode are compared, so another name or link for the input file is caught as well
    // as the same path.
    if (out != "-" && ::stat(out.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
        return usage_error("extract", out + " is " + path + " itself; the payload goes to another file");
    ContainerReport report;
    if (!judge_file(file, path, JudgeOptions{}, &report, &error)) return fail(kExitUnusable, "extract: " + error);
    const RecordReport* r = chosen_record(report, line, &error);
    if (!r) return fail(kExitUnusable, "extract: " + path + ": " + error);
    // The switch unpacks only a record whose CRC holds.
    if (!r->crc_good) {
        std::string why = r->reason.empty() ? "its CRC does not hold" : r->reason;
        return fail(kExitRefused, "extract: record " + std::to_string(r->number) + ": " + why + "; nothing written");
    }
    // The payload follows the record's header, so it starts header_length bytes past the record's
    // offset.
    const uint64_t from = r->offset + r->header.header_length;
    // Standard output gets the bytes as they stream, with no replacement, so a failure partway
    // leaves part of the payload written.
    if (out == "-") {
        const bool written = stream_file(
            file, path, from, r->header.payload_length,
            [&](const uint8_t* bytes, size_t n, uint64_t) {
                // Writes to file descriptor 1, and errno gives the reason on failure.
                if (os::write_all(1, bytes, n)) return true;
                error = std::string("standard output: ") + std::strerror(errno);
                return false;
            },
            &error);
        if (!written) return fail(kExitUnusable, "extract: " + error);
        return kExitGood;
    }
    Replacement target;
    // The output is renamed into place only when begin, the whole stream and the commit all
    // succeed.
    const bool written =
        target.begin(out, &error) &&
        stream_file(
            file, path, from, r->header.payload_length,
            [&](const uint8_t* bytes, size_t n, uint64_t) { return target.write(bytes, n, &error); }, &error) &&
        target.commit(&error);
    if (!written) return fail(kExitUnusable, "extract: " + error + "; nothing written");
    return kExitGood;
}
