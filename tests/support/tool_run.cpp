#include "support/tool_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace {

ToolRun run_line(const std::string& line) {
    ToolRun result{-1, ""};
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    const int status = ::pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ToolRun run(const char* variable, const std::string& args, const char* redirect) {
    const char* tool = std::getenv(variable);
    EXPECT_NE(tool, nullptr) << variable << " names the program";
    return run_line(std::string(tool ? tool : variable) + " " + args + redirect);
}

}  // namespace

ToolRun run_command(const std::string& command_line) { return run_line(command_line + " 2>&1"); }

ToolRun run_tool(const char* variable, const std::string& args) { return run(variable, args, " 2>&1"); }

ToolRun run_tool_stdout(const char* variable, const std::string& args) { return run(variable, args, " 2>/dev/null"); }
