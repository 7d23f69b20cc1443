// The tests' child process on POSIX: a fork that runs its role, reports on a
// pipe when it is done, then waits for the parent's word to end.
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/test_child.h"

namespace vbis::test {

struct Child::Process {
    pid_t pid = -1;
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    bool finished = false;
};

Child::Child(ChildRole role, const std::string &base) : process_(std::make_unique<Process>()) {
    Process &p = *process_;
    if (pipe(p.ready) != 0 || pipe(p.go) != 0) throw std::runtime_error("pipe");
    p.pid = fork();
    if (p.pid < 0) throw std::runtime_error("fork");
    if (p.pid == 0) {
        int code = RunChildRole(role, base);
        char c = 1;
        if (write(p.ready[1], &c, 1) != 1) _exit(99);
        if (read(p.go[0], &c, 1) != 1) _exit(98);
        _exit(code);  // no destructor, no exit handler: as if stopped
    }
    char c;
    if (read(p.ready[0], &c, 1) != 1) throw std::runtime_error("the child died");
}

Child::~Child() {
    if (!process_->finished) Finish();
    for (int fd : {process_->ready[0], process_->ready[1], process_->go[0], process_->go[1]}) {
        if (fd >= 0) close(fd);
    }
}

int Child::Finish() {
    Process &p = *process_;
    p.finished = true;
    char c = 1;
    if (write(p.go[1], &c, 1) != 1) return -1;
    int status = 0;
    if (waitpid(p.pid, &status, 0) != p.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vbis::test
