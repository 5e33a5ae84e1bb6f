// imgtool info and verify: each record of a container as the switch's installer takes it,
// as text lines or as JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "imgtool.h"

namespace {

std::string crc_text(const RecordReport& r) {
    // A record with fewer bytes in the file than its header's total_length shows both counts
    // instead of a plain "bad".
    if (r.present < r.header.total_length)
        return "bad (cut short: " + std::to_string(r.present) + " of " + std::to_string(r.header.total_length) +
               " bytes)";
    return r.crc_good ? "good" : "bad";
}

std::string signature_text(const RecordReport& r, size_t keys) {
    if (r.signature.empty()) return "-";
    // When the switch would not check the signature, only whether one is there is shown.
    if (!r.signature_checked_by_switch)
        return (r.signature == "unsigned" ? "unsigned" : "signed") + std::string(", not checked by the switch");
    if (r.signature == "verified") return "signature verified with the " + r.key_role + " key " + r.signature_key;
    // With one key, only the production key was tried, so the wording names it alone.
    if (r.signature == "not verified")
        return keys == 1 ? "signature does not verify with the production key" : "signature verifies with neither key";
    if (r.signature == "malformed") return "malformed header entries";
    if (r.signature == "signed") return "signed, not checked (no --key)";
    return r.signature;
}

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::installs:
            return "installs";
        case Verdict::unchecked:
            return "installs if its signature verifies";
        case Verdict::asks:
            return "asks";
        case Verdict::refused:
            return "refused";
        case Verdict::skipped:
            return "skipped";
    }
    return "";
}

// The 12 characters hold "0x", eight digits and the terminating NUL.
std::string hex32(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void print_text(const ContainerReport& report, size_t keys) {
    for (const RecordReport& r : report.records) {
        const RecordHeader& h = r.header;
        // The installer's reason, when there is one, follows the verdict after a colon.
        std::string verdict = verdict_name(r.verdict);
        if (!r.reason.empty()) verdict += ": " + r.reason;
        std::printf("%d  0x%08llx  %-6s %-15s header v%d %5u bytes  payload %10u bytes  crc %s  %s  %s\n", r.number,
                    static_cast<unsigned long long>(r.offset), type_name(h.type).c_str(), version_text(h.id).c_str(),
                    h.version, h.header_length, h.payload_length, crc_text(r).c_str(), signature_text(r, keys).c_str(),
                    verdict.c_str());
    }
    // rfind at position 0 tests for a prefix. The end line is left out when the file's reason
    // starts with "ERROR: image record".
    if (!report.end.empty() && report.reason.rfind("ERROR: image record", 0) != 0)
        std::printf("   0x%08llx  %s\n", static_cast<unsigned long long>(report.end_offset), report.end.c_str());
    // A refusal of the whole file is printed after the records, at the walk's end offset.
    if (report.refused)
        std::printf("   0x%08llx  refused: %s\n", static_cast<unsigned long long>(report.end_offset),
                    report.reason.c_str());
}

void print_json(const std::string& path, const JudgeOptions& options, const ContainerReport& report) {
    std::printf("{\"file\": %s, \"switch\": \"%s\", \"records\": [", json_string(path).c_str(),
                switch_name(options.kind).c_str());
    for (const RecordReport& r : report.records) {
        const RecordHeader& h = r.header;
        // Record 1 gets no leading comma and every later record does, so the array stays valid
        // JSON.
        std::printf(
            "%s\n  {\"record\": %d, \"offset\": %llu, \"type\": %s, \"type_code\": \"%s\", \"version\": \"%s\", "
            "\"header_version\": %d, \"header_length\": %u, \"payload_length\": %u, \"total_length\": %u, "
            "\"present\": %llu, \"crc\": \"%s\", \"crc_computed\": \"%s\", \"crc_good\": %s, \"signature\": %s, "
            "\"signature_key\": %s, \"signature_key_role\": %s, \"signature_checked_by_switch\": %s, \"verdict\": \"%s\", \"reason\": %s}",
            r.number == 1 ? "" : ",", r.number, static_cast<unsigned long long>(r.offset),
            json_string(type_name(h.type)).c_str(), hex32(h.type).c_str(), version_text(h.id).c_str(), h.version,
            h.header_length, h.payload_length, h.total_length, static_cast<unsigned long long>(r.present),
            hex32(h.crc).c_str(), hex32(r.computed_crc).c_str(), r.crc_good ? "true" : "false",
            r.signature.empty() ? "null" : json_string(r.signature).c_str(),
            r.signature_key.empty() ? "null" : json_string(r.signature_key).c_str(),
            r.key_role.empty() ? "null" : json_string(r.key_role).c_str(),
            r.signature_checked_by_switch ? "true" : "false", verdict_name(r.verdict), json_string(r.reason).c_str());
    }
    // A newline comes before the closing bracket only when records were printed. The exit status
    // is included, so a JSON reader need not run the command again for it.
    std::printf("%s], \"end_offset\": %llu, \"end\": %s, \"refused\": %s, \"reason\": %s, \"exit_status\": %d}\n",
                report.records.empty() ? "" : "\n", static_cast<unsigned long long>(report.end_offset),
                json_string(report.end).c_str(), report.refused ? "true" : "false", json_string(report.reason).c_str(),
                report_status(report));
}

// info and verify differ only in whether keys are required.
int report_command(const char* command, const std::vector<std::string>& args, bool keys_required) {
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, {{"--key", true}, {"--switch", true}, {"--json", false}}, &line, &error))
        return usage_error(command, error);
    if (line.operands.size() != 1) return usage_error(command, "needs one FILE");
    // verify needs a key, while info may run without one and leave signatures unchecked.
    if (keys_required && !line.has("--key")) return usage_error(command, "needs at least one --key PUBLIC.pem");
    JudgeOptions options;
    if (line.has("--switch") && !parse_switch(line.value("--switch"), &options.kind, &error))
        return usage_error(command, error);
    // More than two --key options are refused before any key file is read.
    if (line.has("--key") && line.options.at("--key").size() > 2)
        return usage_error(command, "a switch holds two keys: --key PRODUCTION.pem [--key DEVELOPMENT.pem]");
    if (!load_switch_keys(line, &options, &error)) return fail(kExitUnusable, std::string(command) + ": " + error);
    ContainerReport report;
    if (!judge_container(line.operands[0], options, &report, &error))
        return fail(kExitUnusable, std::string(command) + ": " + error);
    if (line.has("--json"))
        print_json(line.operands[0], options, report);
    else
        print_text(report, options.keys.size());
    // Both commands return kExitRefused when the switch would refuse a record or the file.
    return report_status(report);
}

}  // namespace

int cmd_info(const std::vector<std::string>& args) { return report_command("info", args, false); }

int cmd_verify(const std::vector<std::string>& args) { return report_command("verify", args, true); }
