/*
 * Runs code or programs in a forked child and collects their output through a pipe, and makes and
 * removes temporary folders.
 */
#include "support/host.h"

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

ChildRun run_in_child(const std::function<void(int out)>& body, struct rusage* usage) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, "no pipe for the child\n"};
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    // The child ends with _exit, which skips the exit handlers and destructors it inherited from
    // the test process.
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(254);
    }
    ::close(fds[1]);
    // The parent closed its write end first, so read sees end of file once the child's copy
    // closes. Status stays -1 unless the child exited normally.
    ChildRun run{-1, ""};
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    if (::wait4(pid, &status, 0, usage) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

ChildRun run_program(const std::vector<std::string>& argv) {
    return run_in_child([&](int out) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    });
}

ChildRun run_shell(const std::string& command_line) { return run_program({"/bin/sh", "-c", command_line}); }

std::string make_temp_dir(const std::string& name, const char* parent) {
    if (!parent) {
        const char* tmp = std::getenv("TMPDIR");
        parent = tmp && *tmp ? tmp : "/tmp";
    }
    std::string templ = std::string(parent) + "/" + name + "-XXXXXX";
    // mkdtemp replaces the XXXXXX inside templ itself.
    return ::mkdtemp(templ.data()) ? templ : "";
}

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

// FTW_DEPTH removes a folder's contents before the folder, and FTW_PHYS removes links rather than
// following them. A failed remove stops the walk.
void remove_tree(const std::string& path) { ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
