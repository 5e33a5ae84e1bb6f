/*
 * Runs this build's host tools through the shell, and asks bash completion what it would offer for
 * a command line.
 */
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// A missing variable fails the test but still runs its name as a command. The caller then gets a
// failed run to check instead of a null pointer.
ChildRun run(const char* variable, const std::string& args, const char* redirect) {
    const char* tool = std::getenv(variable);
    EXPECT_NE(tool, nullptr) << variable << " names the program";
    return run_shell(std::string(tool ? tool : variable) + " " + args + redirect);
}

}  // namespace

ChildRun run_tool(const char* variable, const std::string& args) { return run(variable, args, ""); }

ChildRun run_tool_stdout(const char* variable, const std::string& args) { return run(variable, args, " 2>/dev/null"); }

// words must not be empty. The last word's index becomes COMP_CWORD, and the first word decides
// which completion function runs.
std::vector<std::string> completions(const std::vector<std::string>& words) {
    // Outside a real completion compopt has nothing to act on.
    std::string script = "compopt() { :; }; source '" BOOTMGR_COMPLETION "'; COMP_WORDS=(";
    for (const std::string& w : words) script += " '" + w + "'";
    script += "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); ";
    script += words.front() == "imgtool" ? "_imgtool" : "_bootmgr_sim";
    script += "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::istringstream lines(run_program({"bash", "-c", script}).output);
    std::vector<std::string> offered;
    // Empty lines are dropped; an empty COMPREPLY prints just one.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.push_back(line);
    return offered;
}
