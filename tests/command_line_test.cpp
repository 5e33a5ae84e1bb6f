// bootmgr's command line: nothing but --help and --version is answered, and nothing else runs.
#include "boot/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sim/runtime.h"
#include "support/board_fixture.h"

namespace {

using ::testing::IsEmpty;

// One invocation: the argv passed in, the status boot_command_line() must return, and the first
// printed line.
struct Case {
    std::vector<const char*> argv;
    int status;
    const char* first_line;  // of what it prints
};

class CommandLineTest : public BoardTest {};

TEST_F(CommandLineTest, OnlyHelpAndVersionAreAnsweredAndEverythingElseIsRefused) {
    const Case cases[] = {
        {{"bootmgr"}, -1, ""},
        {{"bootmgr", "--help"}, 0, "usage: bootmgr\n"},
        {{"bootmgr", "-h"}, 0, "usage: bootmgr\n"},
        {{"bootmgr", "--version"}, 0, "bootmgr 9.8.7 (test)\n"},
        {{"bootmgr", "--verbose"}, 2, "bootmgr: takes no arguments ('--verbose' given)\n"},
        {{"bootmgr", "rescue"}, 2, "bootmgr: takes no arguments ('rescue' given)\n"},
        {{"bootmgr", "--version", "x"}, 2, "bootmgr: takes no arguments ('--version' given)\n"},
    };
    for (const Case& c : cases) {
        // A case with no arguments is labelled by its lack of them, because argv[1] does not exist
        // there.
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "no arguments");
        sim::clear_console_output();
        // The version text passed in is what --version prints after the program name.
        EXPECT_EQ(boot_command_line(static_cast<int>(c.argv.size()), c.argv.data(), "9.8.7 (test)"), c.status);
        // If nothing was printed, find() returns npos, and npos + 1 wraps to 0, so the compared
        // line is empty.
        EXPECT_EQ(console().substr(0, console().find('\n') + 1), c.first_line);
        // The usage text must appear exactly when the arguments are refused with status 2 or help
        // was asked for.
        const bool usage = c.status == 2 || std::string(c.first_line) == "usage: bootmgr\n";
        EXPECT_EQ(console().find("usage: bootmgr\n") != std::string::npos, usage) << console();
    }
    EXPECT_THAT(events(), IsEmpty()) << "nothing touched";
}

}  // namespace
