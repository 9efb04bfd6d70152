// What the user is told when a local file or folder lets the updater down: which one,
// what the system said in plain words, and what to do about it.
#pragma once

#include <string>

// errno as a few words a user understands ("没有写入权限", "只读文件系统", ...).
std::string LocalErrorWords(int error);

// A folder of the product refused a write: names the folder and what to change.
std::string LocalWriteFailureText(const std::string& folder, int error);

// The settings file could not be read: names it and says that built-in servers are used.
std::string SettingsUnreadableText(const std::string& path, int error);
