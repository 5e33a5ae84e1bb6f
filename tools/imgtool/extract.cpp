// imgtool extract: one record's payload, as the switch unpacks it (the boot loader's flash
// image, the application's archive, the kernel's bytes after its header).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imgtool.h"

namespace {

const RecordReport* chosen_record(const ContainerReport& report, const CommandLine& line, std::string* error) {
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
    if (line.operands.size() != 1 || line.value("-o").empty() || line.has("--record") == line.has("--type"))
        return usage_error("extract", "needs FILE, --record N or --type TYPE, and -o OUT");
    std::string bytes;
    if (!read_file(line.operands[0], &bytes, &error)) return fail(kExitUnusable, "extract: " + error);
    ContainerReport report;
    judge_bytes(bytes, JudgeOptions{}, &report);
    const RecordReport* r = chosen_record(report, line, &error);
    if (!r) return fail(kExitUnusable, "extract: " + line.operands[0] + ": " + error);
    // The switch unpacks only a record whose CRC holds.
    if (!r->crc_good) {
        std::string why = r->reason.empty() ? "its CRC does not hold" : r->reason;
        return fail(kExitRefused, "extract: record " + std::to_string(r->number) + ": " + why + "; nothing written");
    }
    const auto* payload = reinterpret_cast<const uint8_t*>(bytes.data()) + r->offset + r->header.header_length;
    if (!write_file(line.value("-o"), payload, r->header.payload_length, "wb", &error))
        return fail(kExitUnusable, "extract: " + error);
    return kExitGood;
}
