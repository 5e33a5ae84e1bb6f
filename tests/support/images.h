// Image files for tests: application archives made with the PC's tar, and
// container records around them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/container.h"

// A gzip-compressed tar archive of the files (path -> contents), paths relative
// to /tmp as the switch unpacks them; scripts (#! first line) are executable.
std::string make_archive(const std::string& work_dir, const std::map<std::string, std::string>& files);
// gzip of the bytes.
std::string gzip_bytes(const std::string& work_dir, const std::string& bytes);

// A whole record, CRC included; a boot loader payload of 256 bytes or more carries its version block.
std::vector<uint8_t> make_record(uint32_t type, const std::string& payload, int header_version = 1,
                                 uint32_t id = 0x01000000);

// The demo application: an install script, env-setup words A 1 B 2, and an
// executable that prints what it sees.
std::map<std::string, std::string> demo_application();
