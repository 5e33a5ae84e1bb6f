// Runs a host tool of this build through the shell, as a person at a prompt would.
#pragma once

#include <string>

struct ToolRun {
    int status;       // the exit status; -1 when it died of a signal
    std::string out;  // what it printed (standard error too, unless the command line sends it elsewhere)
};

// Runs "TOOL ARGS" with standard error joined to standard output; TOOL is the path in the
// environment variable (IMGTOOL, BOOTMGR_SIM).
ToolRun run_tool(const char* variable, const std::string& args);
// A shell command line of the test's own (openssl, sha256sum), standard error joined.
ToolRun run_command(const std::string& command_line);
// The same with standard error dropped: what a program reading the output sees.
ToolRun run_tool_stdout(const char* variable, const std::string& args);
