// imgtool's commands and the helpers they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each command takes its arguments after the command word and returns the exit status:
// 0 done, 1 failed or damaged input, 2 usage error.
int cmd_create(const std::vector<std::string>& args);
int cmd_info(const std::vector<std::string>& args);

// Sub-image type names as the commands write them: app, uboot, kernel, rfs, dtb, diags, velta.
bool type_from_name(const std::string& name, uint32_t* type);
std::string type_name(uint32_t type);  // "type 0x..." for a type without a name

// "A.B.C.D", each 0 to 255.
bool parse_version(const std::string& text, uint32_t* id);
std::string version_text(uint32_t id);

// Prints "imgtool: MESSAGE" on standard error; returns status for the caller to return.
int fail(int status, const std::string& message);
