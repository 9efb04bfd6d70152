// Where a program file of the server's list lives in the product folder, and the
// checks that keep server-supplied names inside it. Every name here comes from the
// server, so none of them may decide to write outside the product folder.
#pragma once

#include <optional>
#include <string>

// The local path of a listed file: `productFolder` (ending with '/'), the relative
// folder without its leading '\' separators, and the name, with '\' turned into '/'.
// Nothing (with a log line) when the relative folder (after those separators) or the
// name is absolute, holds "..", a drive letter or stream
// separator (':'), a NUL, when the name is not one plain component, or when the path
// would resolve outside the product folder (also through a symbolic link already there).
std::optional<std::string> LocalPathInFolder(const std::string& productFolder, const std::string& relativeDir,
                                             const std::string& name);

// True when `path` (below `productFolder`) still resolves inside it: the deepest part of
// the path that exists, with every symbolic link followed, lies in the folder.
bool StaysInFolder(const std::string& productFolder, const std::string& path);

// The MD5 text of a list entry, which also names its staged copy: 32 hexadecimal
// digits, returned in lower case. Nothing when it is anything else.
std::optional<std::string> NormalizedMd5Text(const std::string& text);
