// The system's declarations, for every file of this folder: include this
// rather than <windows.h>. windows.h makes CopyFile a macro for CopyFileA or
// CopyFileW, which would rename rebuild::FileSystem::CopyFile wherever both
// are seen; the system's call is always named CopyFileW here.
#pragma once

#include <windows.h>

#undef CopyFile
