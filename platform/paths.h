// Where the updater's files live: its own program directory, the user's temporary
// folder, the private runtime folder for lock files and the configuration folder.
// Every folder returned here ends with the path separator.
#pragma once

#include <string>

namespace platform {

inline constexpr char kPathSeparator = '/';

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

// The folder of the first of "libFileUpdate.so", "libKaltoNet.so" that is loaded
// in the process, else of the executable. "/" when no path can be learned.
std::string ProgramDirectory();

// $TMPDIR when set, else a private per-user folder that survives reboots
// ($XDG_CACHE_HOME/Kaltosoft/Temp/). Empty when the private folder cannot be made
// or is not owned by the user.
std::string TempFolder();

// $XDG_RUNTIME_DIR/kaltosoft/, else /tmp/kaltosoft-<uid>/; private and owned by the
// user. Empty when it cannot be made safe.
std::string RuntimeFolder();

// $XDG_CONFIG_HOME/Kaltosoft/ (default ~/.config/Kaltosoft/); private. Empty on failure.
std::string ConfigFolder();

// $XDG_STATE_HOME/Kaltosoft/ (default ~/.local/state/Kaltosoft/); private. Empty on
// failure. Where the log goes when the program directory cannot take it.
std::string StateFolder();

// Whether this process may create files in the existing folder `path`: 0 when it may,
// else the reason as an errno value (EACCES, EROFS, ENOSPC for a full disk, ENOENT, ...).
int WriteRefusal(const std::string& path);

// Whether this process can read the file `path`: 0 when it can, else the reason as an
// errno value (ENOENT, EACCES, EISDIR, ...).
int ReadRefusal(const std::string& path);

// Creates `path` (and missing parents) with mode 0700 and checks that it is a real
// directory owned by the current user; a folder of ours that others can read is
// tightened to 0700. False (with LastError set) when it cannot be made private.
bool EnsurePrivateDirectory(const std::string& path);

// Creates missing folders along `path` with the given mode; true when it exists after.
bool MakeDirectories(const std::string& path, unsigned mode = 0755);

// Text before the last separator, with the separator kept ("a/b/c" -> "a/b/").
std::string DirectoryOf(const std::string& path);
// Text after the last separator.
std::string FileNameOf(const std::string& path);

// A name turned into one safe file-name component: letters, digits, '.', '_' and '-'
// stay, every other byte becomes %XX; long names are shortened with a hash so that
// different names stay different.
std::string SafeFileComponent(const std::string& name);

}  // namespace platform
