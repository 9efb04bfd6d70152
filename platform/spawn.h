// Starting other programs: the package installer, the host product, and the desktop's
// handler for documents and web links. Programs are always started directly from an
// argument vector, never through a shell, so no argument can change what runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Starts the executable `path` with `args` (argv[1..]; argv[0] is `path`) with the
// current environment. The child gets none of this process's descriptors above
// stderr and starts with the default signal mask and dispositions. False with
// LastError set when it cannot start (missing, not executable, not a program, ...):
// the failure of the exec itself is reported here, never as a child that exits 127.
// `pid` (may be null) receives the process id, which the caller should reap with
// WaitProgram.
bool StartProgram(const std::string& path, const std::vector<std::string>& args, uint32_t* pid);

enum class ProcessWaitResult {
  kRunning,  // still running when the wait ran out
  kExited,   // ended and reaped; the exit code is valid
  kFailed,   // not a child of this process (or already reaped); LastError says why
};

// Waits for a child started by StartProgram: `timeoutMs` 0 only looks, -1 waits
// without limit. kExited reaps the child and gives its exit code (128 + signal number
// when a signal killed it).
ProcessWaitResult WaitProgram(uint32_t pid, int timeoutMs, int* exitCode = nullptr);

// Opens an existing document or folder, or an http/https URL, with the desktop's
// handler (xdg-open, found on PATH and started without a shell). Anything else (other
// schemes, text that could pass for an option, names that do not exist) is refused.
// Waits up to two seconds for the handler's verdict; a handler still running then
// counts as success and is reaped in the background. False when it cannot open.
bool OpenWithDesktop(const std::string& target);

// True when `path` is not a symbolic link, is owned by the current user and neither
// group nor others may write it; a directory must have mode exactly 0700, anything
// else must be a regular file. Checked right before a downloaded program is run from
// a private folder, so nobody else can have swapped it.
bool IsPrivateAndOwned(const std::string& path, bool directory);

}  // namespace platform
