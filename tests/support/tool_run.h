// Runs a host tool of this build through the shell, as a person at a prompt would.
#pragma once

#include <string>
#include <vector>

#include "support/host.h"

// Runs "TOOL ARGS" with standard error joined to standard output; TOOL is the path in the
// environment variable (IMGTOOL, BOOTMGR_SIM).
ChildRun run_tool(const char* variable, const std::string& args);
// The same with standard error dropped: what a program reading the output sees.
ChildRun run_tool_stdout(const char* variable, const std::string& args);

// What the bash completion offers for the words of a command line, the last being the one
// completed ("" for a new word): the words it would put there.
std::vector<std::string> completions(const std::vector<std::string>& words);
