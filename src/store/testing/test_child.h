// A second process for the tests of what one process sees of another's use of
// a store: the lock held across processes, and a writer that stops without
// closing. The child runs one of a few fixed roles, so that a system without
// fork can run it as a fresh process of the test program itself.
#pragma once

#include <memory>
#include <string>

namespace vbis::test {

enum class ChildRole {
    kHoldWriter,       // opens the store for writing
    kPutWithoutClose,  // opens it for writing and puts 5,000 records
    // Claims the store's name as a create does (base.ism.lock), writes its
    // tag there and makes one temporary file under it, and never lets go:
    // a create stopped midway.
    kClaimName,
};

// The tag a kClaimName child writes, and the temporary file it makes.
constexpr char kChildTag[] = "00c0ffee00c0ffee";
std::string ChildTempFile(const std::string &base);

// Runs `role` on the store `base` in this process; 0 if it did all it should.
int RunChildRole(ChildRole role, const std::string &base);

// Starts a process that runs `role` on `base`, and returns once the role is
// done; the child then waits, still holding what it opened, until Finish.
// The child never calls VmxClose: it ends as a program that is stopped would.
class Child {
  public:
    Child(ChildRole role, const std::string &base);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Lets the child end; returns its exit status (that of the role), or -1
    // if it could not be told or did not end normally.
    int Finish();

  private:
    struct Process;
    std::unique_ptr<Process> process_;
};

}  // namespace vbis::test
