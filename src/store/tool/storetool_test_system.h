// What the tests of storetool need of the system: running a program with its
// output in files, and a second process. storetool_test_posix.cc and
// storetool_test_windows.cc provide them.
#pragma once

#include <string>
#include <vector>

namespace storetool_test {

// Runs the program argv[0] with the arguments that follow, its stdout and
// stderr written to the two files and its stdin read from `in_path` (none
// if empty), and waits for it. Returns its exit status (128 + the signal if
// a signal ended it), or -1 with *error set if it could not be started.
int RunProgram(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path, std::string *error, const std::string &in_path = "");

// Opens `store` for writing and puts records without closing it; 0 if all
// went well. Defined by the tests (storetool_test.cc).
int PutWithoutClosing(const std::string &store);

// Runs PutWithoutClosing in a process of its own that ends right after, as a
// program that is stopped would; returns that process's exit status.
int PutWithoutClosingInAnotherProcess(const std::string &store);

}  // namespace storetool_test
