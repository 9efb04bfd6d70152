// Facts about this computer that the services want: the machine code built from the
// processor and the fixed disks, the computer's name, its intranet address and the
// operating system's name, version and bitness.
//
// The disks come from the block devices the kernel lists (sd*, nvme*, vd*, hd*, in
// name order, at most eight): model and serial from sysfs and the udev database, or
// from the drive's IDENTIFY data where the device may be opened. A drive behind USB
// is removable and not used; a member of a software RAID set gives no identifier, as a
// drive behind a RAID controller gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CHardwareInfo {
 public:
  static constexpr const char* kMachineCodeLock = "MAKE_MACHINE_CODE";
  static constexpr int kMaxDrives = 8;
  static constexpr size_t kComputerNameSize = 200;
  static constexpr size_t kHostNameSize = 100;
  static constexpr const char* kUnknownOSName = "unknow Windows Version";

  // The facts of this computer, with caches shared by the whole process.
  static CHardwareInfo& Instance();

  // Facts read below `systemRoot` (ending with "/"): <root>sys/block,
  // <root>run/udev/data, <root>dev and <root>etc/os-release. "/" is this computer;
  // tests give a folder of their own.
  explicit CHardwareInfo(std::string systemRoot = "/");

  // For every disk identifier, the MD5 text of the processor code followed by the
  // identifier; joined with "-". Computed once.
  std::string GetHardwareCodes();
  // The same digests one by one, in disk order (never empty).
  std::vector<std::string> GetMachineCodes();

  // "vendor-signature-features-serial" from processor identification; empty where
  // the processor gives none.
  std::string GetProcessorCode();
  // "model-serial" per usable drive; one empty identifier when there is none.
  std::vector<std::string> GetDiskList();

  // The computer's name; empty (logged) when the system does not give it.
  std::string GetComputerName();
  // The first IPv4 address the computer's own name resolves to; empty when none.
  std::string GetIntranetIP();
  // Major and minor number of the running kernel's release; 0, 0 when unknown.
  void GetOSVersion(int& major, int& minor);
  // The distribution's name as it presents itself ("PRETTY_NAME" of os-release, else
  // "NAME"), else the kernel's name; kUnknownOSName when nothing can be read.
  std::string GetOSName();
  // 64 on a 64-bit kernel, else 32.
  int GetOSBit();

 private:
  struct Drive {
    bool opened = false;
    bool removable = false;
    std::string identifier;
  };
  std::vector<std::string> DriveNames() const;
  Drive ReadDrive(unsigned number, const std::string& name) const;
  // Builds both caches; the caller holds the machine-code lock.
  void MakeCachesLocked();

  std::string root_;
  std::optional<std::string> processorCode_;
  std::optional<std::vector<std::string>> diskList_;
};

// A text field of ATA IDENTIFY data: every 16-bit word's two bytes swapped (the drive
// sends the first character in the high byte), blanks and zeros trimmed at both ends.
std::string AtaIdentifyText(const uint8_t* bytes, size_t size);
