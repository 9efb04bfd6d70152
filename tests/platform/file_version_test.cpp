/*
 * Tests reading the fixed file version from PE images built by a Python helper. MakePe runs the
 * helper to write an image with a given dotted version and returns its bytes. VersionOf returns
 * the version, or "(none:" followed by whatever the output was left holding, which shows whether a
 * failed read cleared it. Further tests cut and corrupt the image at known offsets and expect no
 * version, or at least no crash.
 */
#include "platform/file_version.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

// The maker of PE test files lives with the program-file update tests.
const std::string kMakePe = KT_MAKE_PE;

// Offsets in the image make_pe.py writes.
constexpr size_t kPeHeader = 0x40;
// 0x40 + 24 + 0xE0 gives 0x138.
constexpr size_t kSectionTable = kPeHeader + 24 + 0xE0;
constexpr size_t kResourceSection = 0x200;
constexpr size_t kVersionInfo = kResourceSection + 0x58;
constexpr size_t kFixedInfo = kVersionInfo + 40;
// 0x200 + 0x58 + 40 + 52 gives 692 (0x2B4), the first byte past the version data.
constexpr size_t kVersionEnd = kFixedInfo + 52;

std::string MakePe(const TempDir& dir, const std::string& name, const std::string& version) {
  ChildProcess maker;
  std::string path = dir.File(name);
  // Runs the interpreter with the script, the output path and the version. The EXPECTs let the
  // test go on and read whatever was written.
  EXPECT_TRUE(maker.Start(kPython, {kPython, kMakePe, path, version}));
  EXPECT_EQ(maker.Wait(), 0);
  return ReadFile(path);
}

std::string VersionOf(const std::string& path) {
  // Seeded with a marker so the fallback text shows whether a failed read changed the output; the
  // tests expect it emptied.
  std::string version = "unchanged";
  return platform::ReadFileVersion(path, version) ? version : "(none:" + version + ")";
}

TEST(FileVersionTest, ReadsTheFixedFileVersionOfAPeFile) {
  TempDir dir;
  // Covers the largest 16-bit part and an all-zero version.
  for (const std::string version : {"1.2.3.4", "65535.0.7.300", "0.0.0.0"}) {
    MakePe(dir, "p.exe", version);
    EXPECT_EQ(VersionOf(dir.File("p.exe")), version);
  }
}

TEST(FileVersionTest, FilesWithoutVersionHaveNone) {
  TempDir dir;
  WriteFile(dir.File("text"), "#!/bin/sh\necho hi\n");
  WriteFile(dir.File("empty"), "");
  WriteFile(dir.File("mz"), "MZ");
  for (const char* name : {"text", "empty", "mz", "missing"}) {
    // A missing file is treated like a file without a version.
    EXPECT_EQ(VersionOf(dir.File(name)), "(none:)") << name;
  }
}

// Every cut of the file before the end of the version data leaves no version; later
// cuts only drop padding.
TEST(FileVersionTest, TruncatedPeFileHasNoVersion) {
  TempDir dir;
  const std::string image = MakePe(dir, "p.exe", "1.2.3.4");
  ASSERT_GT(image.size(), kVersionEnd);
  for (size_t length = 0; length < image.size(); ++length) {
    WriteFile(dir.File("cut.exe"), image.substr(0, length));
    // Cuts shorter than kVersionEnd must fail; any longer cut keeps the version.
    EXPECT_EQ(VersionOf(dir.File("cut.exe")), length < kVersionEnd ? "(none:)" : "1.2.3.4") << length;
  }
}

struct Damage {
  const char* name;
  size_t offset;
  std::string bytes;
};

TEST(FileVersionTest, DamagedPeFileHasNoVersion) {
  const std::string all = std::string(4, '\xff');
  // Each case overwrites bytes at one offset of an intact image, and each must make the read fail.
  const Damage cases[] = {
      {"pe offset far beyond the end", 0x3c, all},
      {"pe signature", kPeHeader, "PX"},
      {"no sections", kPeHeader + 6, std::string(2, '\0')},
      {"huge section count", kPeHeader + 6, std::string(2, '\xff')},
      {"optional header too short for its directories", kPeHeader + 20, std::string("\x10\x00", 2)},
      {"unknown optional magic", kPeHeader + 24, std::string("\x07\x01", 2)},
      {"resource directory beyond every section", kPeHeader + 24 + 96 + 16, all},
      {"section raw data beyond the end", kSectionTable + 20, all},
      {"section raw size too small", kSectionTable + 16, std::string("\x10\x00\x00\x00", 4)},
      {"huge directory entry count", kResourceSection + 14, std::string(2, '\xff')},
      {"type entry is not a directory", kResourceSection + 20, std::string("\x18\x00\x00\x00", 4)},
      {"directory offset beyond the section", kResourceSection + 20, std::string("\x00\xff\xff\x80", 4)},
      {"data entry beyond the section", kResourceSection + 0x30 + 20, std::string("\x00\xff\x00\x00", 4)},
      {"data rva outside every section", kResourceSection + 0x48, all},
      {"data size too small", kResourceSection + 0x48 + 4, std::string("\x08\x00\x00\x00", 4)},
      {"wrong key", kVersionInfo + 6, "X"},
      {"wrong signature", kFixedInfo, all},
  };
  TempDir dir;
  const std::string image = MakePe(dir, "p.exe", "1.2.3.4");
  for (const Damage& damage : cases) {
    std::string damaged = image;
    // The replaced span is as long as the new bytes, so the image keeps its size and only those
    // bytes change.
    damaged.replace(damage.offset, damage.bytes.size(), damage.bytes);
    WriteFile(dir.File("bad.exe"), damaged);
    EXPECT_EQ(VersionOf(dir.File("bad.exe")), "(none:)") << damage.name;
  }
  // Any single byte set to 0xff anywhere in the headers or the version data: no
  // crash and no read outside the file (the sanitizer build checks the latter).
  for (size_t at = 0; at < kVersionEnd; ++at) {
    std::string damaged = image;
    damaged[at] = '\xff';
    WriteFile(dir.File("bad.exe"), damaged);
    std::string version;
    // Only the absence of a crash is checked; the result is ignored.
    platform::ReadFileVersion(dir.File("bad.exe"), version);
  }
}

}  // namespace
}  // namespace kttest
