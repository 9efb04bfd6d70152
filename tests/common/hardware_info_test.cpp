/*
 * Tests CHardwareInfo against FakeSystem, a temporary directory laid out like sysfs, the udev
 * database and os-release, which CHardwareInfo takes as its system root. Each usable disk yields a
 * "model-serial" identifier, read from sysfs with udev as a fallback. The machine code is the MD5
 * of the processor code plus one identifier per disk, joined by "-". The last tests read the real
 * host through the Instance singleton and check only the shape of what it reports.
 */
#include "common/hardware_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/text.h"
#include "platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A disk of the fake system: where it sits in the device tree and what it says.
struct FakeDisk {
  std::string name{};    // "sda"
  std::string bus{};     // device-tree folder above the disk ("pci0000:00/0000:00:1f.2/ata1")
  std::string model{};   // sysfs device/model; empty: none
  std::string serial{};  // sysfs device/serial; empty: none
  std::string udev{};    // udev database entry; empty: none
  bool readable = true;  // false: the disk has no device entry
  std::string holder{};  // a holder such as "md0"
};

// A system root with /sys/block, /run/udev/data and /etc/os-release of our making.
class FakeSystem {
 public:
  void Add(const FakeDisk& disk) {
    // The counter is static, so minor numbers keep rising across every FakeSystem in the process;
    // each disk's dev file "8:N" and its udev entry "b8:N" share the same N.
    static int minor = 0;
    std::string real = dir_.Path() + "sys/devices/" + disk.bus + "/block/" + disk.name;
    fs::create_directories(real);
    kttest::WriteFile(real + "/dev", "8:" + std::to_string(minor) + "\n");
    if (disk.readable) {
      fs::create_directories(real + "/device");
      if (!disk.model.empty()) kttest::WriteFile(real + "/device/model", disk.model + "\n");
      if (!disk.serial.empty()) kttest::WriteFile(real + "/device/serial", disk.serial + "\n");
    }
    // Every disk gets a holders folder; a holder adds a subfolder such as md0, which marks a RAID
    // member.
    fs::create_directories(real + "/holders");
    if (!disk.holder.empty()) fs::create_directories(real + "/holders/" + disk.holder);
    if (!disk.udev.empty()) {
      fs::create_directories(dir_.Path() + "run/udev/data");
      kttest::WriteFile(dir_.Path() + "run/udev/data/b8:" + std::to_string(minor), disk.udev);
    }
    ++minor;
    fs::create_directories(dir_.Path() + "sys/block");
    // As in sysfs: the block folder holds links into the device tree.
    fs::create_directory_symlink("../devices/" + disk.bus + "/block/" + disk.name,
                                 dir_.Path() + "sys/block/" + disk.name);
  }
  void OsRelease(const std::string& text) {
    fs::create_directories(dir_.Path() + "etc");
    kttest::WriteFile(dir_.Path() + "etc/os-release", text);
  }
  std::string Root() const { return dir_.Path(); }

 private:
  kttest::TempDir dir_;
};

// Device-tree paths for a SATA disk on each of two ports, a USB disk and an NVMe drive; the bus is
// read from where the disk sits in the tree.
const char kSata[] = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
const char kSata2[] = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
const char kUsb[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
const char kNvme[] = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";

using kttest::ThreadLog;

// True only for 32 characters, each a digit or a lower-case a to f, the form of a hex MD5 digest.
bool IsDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// Each case lists disks in the order they are added and the identifiers expected in name order;
// when no disk is usable, the list is a single blank identifier and the "Fill a blank" error is
// logged.
TEST(HardwareInfoTest, MachineCodeHasOneDigestPerUsableDisk) {
  struct Case {
    const char* name;
    std::vector<FakeDisk> disks;
    std::vector<std::string> identifiers;
    bool blankLogged;
  } cases[] = {
      {"no disk", {}, {""}, true},
      {"one disk", {{"sda", kSata, "ST1000DM003", "Z1D5K7QX"}}, {"ST1000DM003-Z1D5K7QX"}, false},
      {"two disks",
       {{"sdb", kSata2, "WDC WD20EZRZ", "WD-WCC4M1"}, {"sda", kSata, "ST1000DM003", "Z1D5K7QX"}},
       {"ST1000DM003-Z1D5K7QX", "WDC WD20EZRZ-WD-WCC4M1"},
       false},
      {"usb only", {{"sda", kUsb, "Flash Disk", "0123456789"}}, {""}, true},
      {"usb disk skipped",
       {{"sda", kUsb, "Flash Disk", "0123456789"}, {"sdb", kSata2, "WDC WD20EZRZ", "WD-WCC4M1"}},
       {"WDC WD20EZRZ-WD-WCC4M1"},
       false},
      // The loop stops at the first disk that cannot be read.
      {"gap stops the loop",
       {{"sda", kSata, "ST1000DM003", "Z1D5K7QX"},
        {"sdb", kSata2, "", "", "", false},
        {"sdc", "pci0000:00/0000:00:1f.2/ata3", "WDC WD20EZRZ", "WD-WCC4M1"}},
       {"ST1000DM003-Z1D5K7QX"},
       false},
      // A RAID member's identifier is cleared, so it is skipped.
      {"raid member",
       {{"sda", kSata, "ST1000DM003", "Z1D5K7QX", "", true, "md0"},
        {"sdb", kSata2, "WDC WD20EZRZ", "WD-WCC4M1"}},
       {"WDC WD20EZRZ-WD-WCC4M1"},
       false},
      // The udev database gives the serial that sysfs does not show, and a model
      // with its escaped blanks; blanks around both are trimmed.
      {"udev serial",
       {{"sda", kSata, "  Samsung SSD  ", "",
         "E:ID_MODEL_ENC=ignored\\x20\nE:ID_SERIAL_SHORT=  S3Z9NB0K \n"}},
       {"Samsung SSD-S3Z9NB0K"},
       false},
      {"udev model",
       {{"nvme0n1", kNvme, "", "",
         "E:ID_MODEL_ENC=KXG60ZNV\\x20256G\\x20\nE:ID_SERIAL_SHORT=Y8AS10\n"}},
       {"KXG60ZNV 256G-Y8AS10"},
       false},
      {"nothing readable", {{"sda", kSata, "", ""}}, {""}, true},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    for (const FakeDisk& disk : c.disks) system.Add(disk);
    // Each case builds a fresh CHardwareInfo, because values are computed once per instance, as
    // ComputedOnceAndKept shows.
    CHardwareInfo info(system.Root());
    ThreadLog log;
    EXPECT_EQ(info.GetDiskList(), c.identifiers) << c.name;
    EXPECT_EQ(log.Contains("[ERROR]: Traverse IDE or SCSI failed!Fill a blank."), c.blankLogged)
        << c.name;

    const std::string processor = info.GetProcessorCode();
    std::string expected;
    for (const std::string& identifier : c.identifiers) {
      // Each identifier, the blank one too, is hashed together with the processor code, so one
      // disk gives one 32-digit digest.
      expected += (expected.empty() ? "" : "-") + MD5OfText(processor + identifier);
    }
    std::string code = info.GetHardwareCodes();
    EXPECT_EQ(code, expected) << c.name;
    // 32 lower-case hex digits per disk, joined by single "-".
    std::vector<std::string> digests = info.GetMachineCodes();
    ASSERT_EQ(digests.size(), c.identifiers.size()) << c.name;
    for (const std::string& digest : digests)
      EXPECT_TRUE(IsDigest(digest)) << c.name << ": " << digest;
    // Digests and separators add up to 33 per disk less one, for example 65 for two disks.
    EXPECT_EQ(code.size(), 32 * digests.size() + digests.size() - 1) << c.name;
  }
}

// The log names each disk's index and identifier, the bus type each device reports, and a failed
// open for a disk without a device entry.
TEST(HardwareInfoTest, DiskLogLinesNameTheDriveAndItsBus) {
  FakeSystem system;
  system.Add({"sda", kSata, "ST1000DM003", "Z1D5K7QX"});
  system.Add({"sdb", kUsb, "Flash Disk", "0123"});
  system.Add({"sdc", kSata2, "", "", "", false});
  CHardwareInfo info(system.Root());
  ThreadLog log;
  info.GetDiskList();
  EXPECT_TRUE(log.Contains("[INFO]: HDDID-0 is 'ST1000DM003-Z1D5K7QX' with admin right."))
      << log.Text();
  EXPECT_TRUE(log.Contains("[INFO]: /dev/sda bus type is 11.")) << log.Text();
  EXPECT_TRUE(log.Contains("[INFO]: /dev/sdb bus type is 7.")) << log.Text();
  EXPECT_TRUE(log.Contains("[INFO]: CreateFile('/dev/sdc') with admin right failed!Error code:2."));
}

// Only the first eight sd disks in name order are taken, and loop0 is not among them even though
// its name sorts first.
TEST(HardwareInfoTest, DisksAreTakenInNameOrderAtMostEight) {
  FakeSystem system;
  // Eleven disks, given out of order: sdb to sdi are the first eight (sdaa comes after sdz).
  for (const char* name :
       {"sdaa", "sdk", "sdj", "sdi", "sdh", "sdg", "sdf", "sde", "sdd", "sdc", "sdb"}) {
    system.Add({name, std::string("pci0000:00/ata-") + name, std::string("M-") + name, "S"});
  }
  system.Add({"loop0", "virtual", "", ""});
  CHardwareInfo info(system.Root());
  std::vector<std::string> expected;
  for (const char* name : {"sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "sdi"}) {
    expected.push_back(std::string("M-") + name + "-S");
  }
  EXPECT_EQ(info.GetDiskList(), expected);
}

// A disk added after the first call does not change the kept code, while a new instance sees both
// disks.
TEST(HardwareInfoTest, ComputedOnceAndKept) {
  FakeSystem system;
  system.Add({"sda", kSata, "ST1000DM003", "Z1D5K7QX"});
  CHardwareInfo info(system.Root());
  std::string first = info.GetHardwareCodes();
  system.Add({"sdb", kSata2, "WDC WD20EZRZ", "WD-WCC4M1"});
  EXPECT_EQ(info.GetHardwareCodes(), first);
  EXPECT_EQ(CHardwareInfo(system.Root()).GetDiskList().size(), 2u);
}

// AtaIdentifyText swaps the two bytes of each 16-bit word and trims blanks and zero bytes;
// {0,0,'B','A',0,0} becomes 0,0,'A','B',0,0 and then "AB".
TEST(HardwareInfoTest, AtaTextSwapsEachWordAndTrims) {
  // "  WD-WCC4M1 " as the drive sends it: the second character of each pair first.
  const std::string serial = "  DWW-CCM4 1";
  EXPECT_EQ(AtaIdentifyText(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()),
            "WD-WCC4M1");
  const uint8_t zeros[] = {0, 0, 'B', 'A', 0, 0};
  EXPECT_EQ(AtaIdentifyText(zeros, sizeof(zeros)), "AB");
}

TEST(HardwareInfoTest, ProcessorCodeHasFourParts) {
  // The host's real processor: on x86 the vendor text is followed by three hex parts, so the
  // dashes sit at offsets 12, 21 and 30; elsewhere the code is empty.
  std::string code = CHardwareInfo::Instance().GetProcessorCode();
#if defined(__x86_64__) || defined(__i386__)
  // 12-character vendor, then 8, 8 and 16 hexadecimal digits.
  ASSERT_EQ(code.size(), 12u + 1 + 8 + 1 + 8 + 1 + 16) << code;
  EXPECT_EQ(code[12], '-');
  EXPECT_EQ(code[21], '-');
  EXPECT_EQ(code[30], '-');
#else
  EXPECT_EQ(code, "");
#endif
}

// PRETTY_NAME wins over NAME, single or double quotes are removed, and backslash escapes inside
// them are undone.
TEST(HardwareInfoTest, OSNameIsTheDistributionsOwn) {
  struct Case {
    const char* text;
    std::string name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.OsRelease(c.text);
    EXPECT_EQ(CHardwareInfo(system.Root()).GetOSName(), c.name) << c.text;
  }
  // Without os-release the kernel names the system.
  FakeSystem bare;
  EXPECT_EQ(CHardwareInfo(bare.Root()).GetOSName(), "Linux");
}

// Checks only what holds on any host: a computer name, a major version above 1, 64 bits on 64-bit
// builds, and an intranet address, if one is found, of four dotted numbers.
TEST(HardwareInfoTest, HostFacts) {
  CHardwareInfo& info = CHardwareInfo::Instance();
  EXPECT_FALSE(info.GetComputerName().empty());
  int major = -1;
  int minor = -1;
  info.GetOSVersion(major, minor);
  EXPECT_GT(major, 1);
  EXPECT_GE(minor, 0);
  EXPECT_EQ(info.GetOSBit(), sizeof(void*) == 8 ? 64 : info.GetOSBit());
  std::string ip = info.GetIntranetIP();
  if (!ip.empty()) {
    int parts[4];
    EXPECT_EQ(std::sscanf(ip.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]), 4)
        << ip;
  }
}

}  // namespace
