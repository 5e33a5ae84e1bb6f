// What tests and benchmarks need of the PC itself: child processes whose output comes
// back, and temporary folders. Plain C library underneath, usable with either backend.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

struct ChildRun {
    int status;          // the exit status; -1 when it died of a signal
    std::string output;  // what the child wrote to the descriptor it was given
};

// Runs body in a forked child with the write end of a pipe; the child exits with 254 when
// body returns. The resources the child used go to usage when it is given.
ChildRun run_in_child(const std::function<void(int out)>& body, struct rusage* usage = nullptr);
// Runs a program (the PATH searched) with standard output and error joined; 127 when it
// cannot be started.
ChildRun run_program(const std::vector<std::string>& argv);
// Runs a command line through /bin/sh, standard output and error joined unless the line
// redirects them.
ChildRun run_shell(const std::string& command_line);

// A new folder NAME-XXXXXX in parent (by default $TMPDIR, else /tmp); "" when none can be made.
std::string make_temp_dir(const std::string& name, const char* parent = nullptr);
// Removes a file or a folder with everything in it; symbolic links are removed, not followed.
void remove_tree(const std::string& path);
