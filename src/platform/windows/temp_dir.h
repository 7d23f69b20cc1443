// A fresh directory for one test, removed with everything in it afterwards,
// and helpers to lay out files and folders with the attributes of Windows in
// it. Names and paths are UTF-8, as the platform takes them.
#pragma once

#include <string>

#include "platform/windows/win32.h"

namespace windows {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The full path, without a trailing backslash.
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

    // Each creates the entry `name` with `attributes`; failures abort the
    // test program, since nothing can be checked without the layout.
    void AddFile(const std::string &name, DWORD attributes = 0,
                 const std::string &content = std::string()) const;
    void AddDirectory(const std::string &name, DWORD attributes = 0) const;

  private:
    std::string path_;
};

// The whole content of the file at `path`; "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::string &path);

}  // namespace windows
