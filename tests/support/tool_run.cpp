#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

ChildRun run(const char* variable, const std::string& args, const char* redirect) {
    const char* tool = std::getenv(variable);
    EXPECT_NE(tool, nullptr) << variable << " names the program";
    return run_shell(std::string(tool ? tool : variable) + " " + args + redirect);
}

}  // namespace

ChildRun run_tool(const char* variable, const std::string& args) { return run(variable, args, ""); }

ChildRun run_tool_stdout(const char* variable, const std::string& args) { return run(variable, args, " 2>/dev/null"); }
