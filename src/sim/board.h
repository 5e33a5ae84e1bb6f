// A simulated switch board: a directory holding the flash partitions, the
// persistent file system, the RAM disk, the platform tools and the event log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct PartitionSpec {
    std::string role;  // "kernel" for /dev/mtd-kernel
    uint32_t size;
    uint32_t erase_size;
};

// The board's partitions with their default sizes, in the switch's order.
const std::vector<PartitionSpec>& default_partitions();

class Board {
  public:
    // Makes a new board in dir (which must not exist or be empty); settings are board.conf keys.
    static bool create(const std::string& dir, const std::map<std::string, std::string>& settings, std::string* error);
    // Opens an existing board; false with a one-line error when dir is not a sound board.
    bool open(const std::string& dir, std::string* error);

    const std::string& root() const { return root_; }
    // The board's file for one of the switch's absolute paths; relative paths are left alone.
    std::string map(const std::string& switch_path) const;
    // Strips the board prefix again, for messages and the event log.
    std::string unmap(const std::string& host_path) const;

    std::string get(const std::string& key, const std::string& fallback = "") const;
    void set(const std::string& key, const std::string& value);
    void erase(const std::string& key);
    bool save(std::string* error) const;
    const std::map<std::string, std::string>& settings() const { return settings_; }

    // Partition geometry from board.conf; false when role is not a partition of the board.
    bool partition(const std::string& role, PartitionSpec* spec) const;
    std::vector<PartitionSpec> partitions() const;

    // Appends one line to the event log: time in seconds since power-on, kind, detail.
    void log(double seconds, const std::string& kind, const std::string& detail) const;
    std::vector<std::string> events() const;

  private:
    std::string root_;
    std::map<std::string, std::string> settings_;
};

// Whole-file helpers for the board's own files.
bool read_file(const std::string& path, std::string* contents);
bool write_file(const std::string& path, const std::string& contents, unsigned mode = 0644);

// Parses a size such as 65536, 0x10000, 64K or 3M; false for anything else.
bool parse_size(const std::string& text, uint32_t* value);

}  // namespace sim
