// Process-wide settings of the P2SP engine.
#pragma once

#include <string>

class CP2SPConfig {
 public:
  // Makes `dir` the working folder of every later download: the breakpoint files,
  // the working files and the completed packages live there, and the installer later
  // runs what lands in it, so the folder is created private to the user (0700) and
  // its ownership checked. Trailing separators are dropped. False (logged, the
  // previous setting kept) when the folder cannot be made private.
  static bool SetDownloadDir(const std::string& dir);
  // A copy of the working folder, without a trailing separator; empty until set.
  static std::string DownloadDir();
};
