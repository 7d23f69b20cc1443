// storetool's tests on POSIX: posix_spawn with the output redirected, and a
// fork for the second process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storetool_test_system.h"

extern char **environ;

namespace storetool_test {
namespace {

// The exit status as the shell would show it, so that a crash never passes
// for a clean exit.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int RunProgram(const std::vector<std::string> &args, const std::string &out_path,
               const std::string &err_path, std::string *error, const std::string &in_path) {
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!in_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
    }
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = std::strerror(spawned);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ExitCode(status);
}

int PutWithoutClosingInAnotherProcess(const std::string &store) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(PutWithoutClosing(store));  // no destructor, no exit handler
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return ExitCode(status);
}

}  // namespace storetool_test
