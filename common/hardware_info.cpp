/*
 * Gathers machine facts from the files under root_ and the kernel: a processor code from
 * identification leaves 0, 1 and 3, and disk identifiers from sysfs, the udev database and ATA
 * IDENTIFY data. Both are computed once under the process-private lock kMachineCodeLock and
 * cached; each machine code is the MD5 of the processor code followed by one disk identifier. The
 * other getters read their value afresh on each call.
 */
#include "common/hardware_info.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/auto_lock.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/host_facts.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Bus types as the storage property query reports them; the log shows these numbers.
constexpr int kBusScsi = 1;
constexpr int kBusUsb = 7;
constexpr int kBusRaid = 8;
constexpr int kBusSata = 11;
constexpr int kBusNvme = 17;
constexpr int kBusUnknown = 0;

// Where the model and serial lie in the IDENTIFY data (byte offsets of words 27 and 10).
constexpr size_t kIdentifyModelOffset = 27 * 2;
constexpr size_t kIdentifyModelSize = 40;
constexpr size_t kIdentifySerialOffset = 10 * 2;
constexpr size_t kIdentifySerialSize = 20;

// Sysfs values end in a line feed; IDENTIFY strings are padded with blanks or zeros.
std::string TrimValue(const std::string& text) {
  // The view has an explicit length of 5 so the zero byte is in the trim set; a view from the
  // literal alone would end before it.
  return std::string(Trim(text, std::string_view(" \t\n\r\0", 5)));
}

std::string ReadTrimmed(const std::string& path) {
  std::string text;
  if (!platform::ReadWholeFile(path, text)) return {};
  return TrimValue(text);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The block devices that are disks: sd*, hd*, vd* (letters) and nvme<c>n<n>.
bool IsDiskName(const std::string& name) {
  // At least one character must follow the prefix, all lowercase letters: "sda" counts, the
  // partition "sda1" and a bare "sd" do not.
  auto lettersAfter = [&](size_t from) {
    return name.size() > from && std::all_of(name.begin() + from, name.end(),
                                             [](unsigned char c) { return std::islower(c) != 0; });
  };
  if (StartsWith(name, "sd") || StartsWith(name, "hd") || StartsWith(name, "vd"))
    return lettersAfter(2);
  if (!StartsWith(name, "nvme")) return false;
  // For "nvme0n1" the 'n' is found at index 5, giving digit runs "0" and "1"; a partition such as
  // "nvme0n1p2" fails the second run.
  size_t n = name.find('n', 4);
  auto digits = [&](size_t from, size_t to) {
    return to > from && std::all_of(name.begin() + from, name.begin() + to,
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  return n != std::string::npos && digits(4, n) && digits(n + 1, name.size());
}

// "sdb" before "sdaa": the kernel names the 27th disk after the 26th.
bool DriveOrder(const std::string& a, const std::string& b) {
  // Groups compare by prefix text, so hd disks come before nvme, then sd, then vd; within a group
  // shorter names come first.
  auto prefix = [](const std::string& s) { return s.substr(0, StartsWith(s, "nvme") ? 4 : 2); };
  if (prefix(a) != prefix(b)) return prefix(a) < prefix(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// A value of the udev database entry ("E:KEY=value"), with "\xNN" escapes undone.
std::string UdevValue(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  const std::string prefix = "E:" + key + "=";
  for (std::string line; std::getline(in, line);) {
    if (!StartsWith(line, prefix)) continue;
    std::string raw = line.substr(prefix.size());
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      // An escape needs all four characters \xNN inside the value: "A\x20B" becomes "A B", while a
      // cut-off or non-hex escape is kept as typed.
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 3]))) {
        value.push_back(static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        value.push_back(raw[i]);
      }
    }
    return TrimValue(value);
  }
  return {};
}

// A member of an md array or of a device-mapper RAID set.
bool IsRaidMember(const std::string& sysBlock, const std::string& blockDir) {
  std::error_code error;
  // A missing holders directory only sets `error` and yields no entries, so the disk counts as no
  // member.
  for (const fs::directory_entry& holder : fs::directory_iterator(blockDir + "/holders", error)) {
    std::string name = holder.path().filename().string();
    if (StartsWith(name, "md")) return true;
    if (StartsWith(name, "dm-") && StartsWith(ReadTrimmed(sysBlock + name + "/dm/uuid"), "DMRAID-"))
      return true;
  }
  return false;
}

// The value of `key` in os-release text, its shell quoting undone.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = TrimValue(line);
    if (!StartsWith(line, key + "=")) continue;
    std::string raw = line.substr(key.size() + 1);
    // Quotes are removed only when both ends carry the same one; inside double quotes a backslash
    // is dropped and the next character kept, while single-quoted text stays literal.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      if (quote == '"') {
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
          value.push_back(raw[i]);
        }
        raw = value;
      }
    }
    return TrimValue(raw);
  }
  return {};
}

}  // namespace

std::string AtaIdentifyText(const uint8_t* bytes, size_t size) {
  std::string text;
  text.reserve(size);
  // Each word holds its two characters high byte first, so pairs are swapped: bytes 'Y','M' give
  // "MY"; an odd final byte is dropped.
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char>(bytes[i + 1]));
    text.push_back(static_cast<char>(bytes[i]));
  }
  return TrimValue(text);
}

CHardwareInfo& CHardwareInfo::Instance() {
  // Never destroyed: other singletons may still ask while the process ends.
  static auto* instance = new CHardwareInfo();
  return *instance;
}

CHardwareInfo::CHardwareInfo(std::string systemRoot) : root_(std::move(systemRoot)) {
  // Paths are built as root_ plus a relative path, so root_ always ends in '/'; an empty root
  // becomes "/".
  if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

std::vector<std::string> CHardwareInfo::DriveNames() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ + "sys/block", error)) {
    std::string name = entry.path().filename().string();
    if (IsDiskName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), DriveOrder);
  if (names.size() > static_cast<size_t>(kMaxDrives)) names.resize(kMaxDrives);
  return names;
}

CHardwareInfo::Drive CHardwareInfo::ReadDrive(unsigned number, const std::string& name) const {
  Drive drive;
  const std::string sysBlock = root_ + "sys/block/";
  const std::string blockDir = sysBlock + name;
  const std::string devicePath = "/dev/" + name;
  std::error_code error;
  // Without a device directory the drive stays unopened, and MakeCachesLocked stops reading drives
  // there.
  if (!fs::is_directory(blockDir + "/device", error)) {
    LogEvent("[INFO]: CreateFile('%s') with admin right failed!Error code:%d.", devicePath.c_str(),
             ENOENT);
    return drive;
  }
  drive.opened = true;

  std::string model = ReadTrimmed(blockDir + "/device/model");
  std::string serial = ReadTrimmed(blockDir + "/device/serial");
  if (serial.empty()) serial = ReadTrimmed(blockDir + "/serial");  // virtio
  // Only what is still missing is looked up in the udev entry named after the "major:minor" in the
  // dev file, e.g. run/udev/data/b8:0.
  if (model.empty() || serial.empty()) {
    std::string udev;
    std::string dev = ReadTrimmed(blockDir + "/dev");
    if (!dev.empty() && platform::ReadWholeFile(root_ + "run/udev/data/b" + dev, udev)) {
      if (model.empty()) model = UdevValue(udev, "ID_MODEL_ENC");
      if (model.empty()) model = UdevValue(udev, "ID_MODEL");
      if (serial.empty()) serial = UdevValue(udev, "ID_SERIAL_SHORT");
    }
  }
  // ATA IDENTIFY is the last resort, only for non-NVMe, non-virtio disks; when it succeeds it
  // replaces both model and serial.
  if (serial.empty() && !StartsWith(name, "nvme") && !StartsWith(name, "vd")) {
    std::array<uint8_t, 512> identify{};
    if (platform::ReadAtaIdentify(root_ + "dev/" + name, identify)) {
      model = AtaIdentifyText(identify.data() + kIdentifyModelOffset, kIdentifyModelSize);
      serial = AtaIdentifyText(identify.data() + kIdentifySerialOffset, kIdentifySerialSize);
    }
  }
  if (model.empty() && serial.empty()) {
    LogEvent("[ERROR]: DeviceIOControl('%s') by '%s' failed!Error code:%d.", devicePath.c_str(),
             "DFP_RECEIVE_DRIVE_DATA", platform::LastError());
  } else {
    drive.identifier = model + "-" + serial;
    LogEvent("[INFO]: HDDID-%u is '%s' with admin right.", number, drive.identifier.c_str());
  }

  // The bus shows in the device's place in the device tree.
  fs::path real = fs::canonical(blockDir, error);
  if (error) {
    LogEvent("[ERROR]: CreateFile '%s' to query bus type failed!", devicePath.c_str());
    return drive;
  }
  std::string tree = real.string() + "/";
  int bus = kBusUnknown;
  // The checks run in this order, so USB wins over RAID, and an sd disk that matches nothing
  // earlier counts as SCSI.
  if (tree.find("/usb") != std::string::npos) {
    bus = kBusUsb;
  } else if (IsRaidMember(sysBlock, blockDir)) {
    bus = kBusRaid;
  } else if (StartsWith(name, "nvme")) {
    bus = kBusNvme;
  } else if (tree.find("/ata") != std::string::npos) {
    bus = kBusSata;
  } else if (StartsWith(name, "sd")) {
    bus = kBusScsi;
  }
  LogEvent("[INFO]: %s bus type is %d.", devicePath.c_str(), bus);
  if (bus == kBusUsb) drive.removable = true;
  // MakeCachesLocked then skips both: USB drives as removable, RAID members for lacking an
  // identifier.
  if (bus == kBusRaid) drive.identifier.clear();
  return drive;
}

void CHardwareInfo::MakeCachesLocked() {
  // Filled once; a code left empty because a leaf could not be read is cached too and not retried.
  if (!processorCode_) {
    std::array<uint32_t, 4> leaf0{}, leaf1{}, leaf3{};
    std::string code;
    if (platform::ProcessorIdentification(0, leaf0) &&
        platform::ProcessorIdentification(1, leaf1) &&
        platform::ProcessorIdentification(3, leaf3)) {
      // The vendor text is EBX, EDX, ECX of function 0, four characters each.
      char vendor[13] = {};
      for (int i = 0; i < 4; ++i) {
        vendor[i] = static_cast<char>(leaf0[1] >> (8 * i));
        vendor[4 + i] = static_cast<char>(leaf0[3] >> (8 * i));
        vendor[8 + i] = static_cast<char>(leaf0[2] >> (8 * i));
      }
      // Vendor, then EAX and EDX of leaf 1, then EDX and ECX of leaf 3, each as eight upper-case
      // hex digits.
      code = StrFormat("%s-%08X-%08X-%08X%08X", vendor, leaf1[0], leaf1[3], leaf3[3], leaf3[2]);
    }
    processorCode_ = code;
  }
  if (!diskList_) {
    std::vector<std::string> disks;
    std::vector<std::string> names = DriveNames();
    for (unsigned number = 0; number < names.size(); ++number) {
      Drive drive = ReadDrive(number, names[number]);
      // The first unopened drive ends the scan; drives after it are not read.
      if (!drive.opened) break;
      if (drive.removable || drive.identifier.empty()) continue;
      disks.push_back(drive.identifier);
    }
    if (disks.empty()) {
      LogEvent("[ERROR]: Traverse IDE or SCSI failed!Fill a blank.");
      // One empty identifier keeps the list non-empty, so GetMachineCodes still returns one code,
      // the MD5 of the processor code alone.
      disks.emplace_back();
    }
    diskList_ = std::move(disks);
  }
}

std::string CHardwareInfo::GetProcessorCode() {
  CAutoLock lock(kMachineCodeLock);
  MakeCachesLocked();
  return *processorCode_;
}

std::vector<std::string> CHardwareInfo::GetDiskList() {
  CAutoLock lock(kMachineCodeLock);
  MakeCachesLocked();
  return *diskList_;
}

std::vector<std::string> CHardwareInfo::GetMachineCodes() {
  std::string processor;
  std::vector<std::string> disks;
  {
    CAutoLock lock(kMachineCodeLock);
    MakeCachesLocked();
    processor = *processorCode_;
    disks = *diskList_;
  }
  std::vector<std::string> codes;
  for (const std::string& disk : disks) codes.push_back(MD5OfText(processor + disk));
  return codes;
}

std::string CHardwareInfo::GetHardwareCodes() {
  std::string joined;
  for (const std::string& code : GetMachineCodes()) {
    if (!joined.empty()) joined += "-";
    joined += code;
  }
  return joined;
}

std::string CHardwareInfo::GetComputerName() {
  std::string name;
  if (!platform::ComputerName(name, kComputerNameSize)) {
    LogEvent("[ERROR]: Get computer name failed!Error code:%d.", platform::LastError());
    return {};
  }
  return name;
}

std::string CHardwareInfo::GetIntranetIP() {
  std::string host;
  std::string address;
  // The host name is resolved and its first IPv4 address returned; either step failing gives an
  // empty string.
  if (!platform::ComputerName(host, kHostNameSize) || !platform::FirstIPv4Address(host, address))
    return {};
  return address;
}

void CHardwareInfo::GetOSVersion(int& major, int& minor) {
  major = 0;
  minor = 0;
  platform::KernelIdentity kernel;
  if (!platform::GetKernelIdentity(kernel)) return;
  // A release such as "5.15.0" gives 5 and 15; with only a major number, minor is reset to 0.
  if (std::sscanf(kernel.release.c_str(), "%d.%d", &major, &minor) < 2) minor = 0;
}

std::string CHardwareInfo::GetOSName() {
  std::string text;
  // /usr/lib/os-release is read only when /etc/os-release cannot be; PRETTY_NAME is preferred over
  // NAME, then the kernel's system name, then kUnknownOSName.
  if (platform::ReadWholeFile(root_ + "etc/os-release", text) ||
      platform::ReadWholeFile(root_ + "usr/lib/os-release", text)) {
    for (const char* key : {"PRETTY_NAME", "NAME"}) {
      std::string name = OsReleaseValue(text, key);
      if (!name.empty()) return name;
    }
  }
  platform::KernelIdentity kernel;
  if (platform::GetKernelIdentity(kernel) && !kernel.system.empty()) return kernel.system;
  return kUnknownOSName;
}

int CHardwareInfo::GetOSBit() {
  platform::KernelIdentity kernel;
  if (!platform::GetKernelIdentity(kernel)) return 32;
  const std::string& machine = kernel.machine;
  // "x86_64" and "aarch64" contain "64", s390x does not and is named; anything else, or no kernel
  // identity, counts as 32.
  return machine.find("64") != std::string::npos || machine == "s390x" ? 64 : 32;
}
