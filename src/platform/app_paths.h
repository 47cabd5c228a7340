#pragma once
// Where the application lives and where it keeps its data, as this platform answers it.
//
//   executable path:          /proc/self/exe
//   Application Support path: $XDG_DATA_HOME (when absolute), else $HOME/.local/share, else the
//                             passwd home + "/.local/share" ("" when none of them is known)
//   operating-system and architecture names: the names Node uses for this machine
//                             ("linux"; "x64", "arm64", ...)
// Every function here is safe on any thread, takes no lock and never throws.
#include <string>

namespace tidewell::platform {

// Creates one folder with mode 0775; 0 or -1 as mkdir(2) gives (parents are not created).
int make_dir(const std::string& path);

// The user's Application Support folder (see above); never ends with "/".
std::string get_appdata_path();

// The folder of the process's main executable: its path up to, not including, the last "/".
std::string get_app_path();

// The file name of the process's main executable: its path after the last "/".
std::string get_app_name();

// The operating-system and architecture names used in the configuration file paths.
std::string os_name();
std::string arch_name();

// Copies get_appdata_path() into `buffer` without a terminating NUL, for native callers
// outside JavaScript (the module exports it as get_appdata_path_native). `*length` holds the
// buffer's capacity on entry and the path's length in bytes on return. Returns 0, or -1 when the
// capacity is too small (a negative capacity, or a null buffer for a non-empty path, counts as
// too small); then the buffer is left untouched. A null `length` gives -1.
int copy_appdata_path(char* buffer, int* length);

}  // namespace tidewell::platform
