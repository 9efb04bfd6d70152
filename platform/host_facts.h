// What the operating system says about the computer: its name, its own address, the
// kernel's release and architecture, processor identification and a disk's IDENTIFY
// data. Each call answers afresh; nothing is cached here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// The computer's host name, at most `bufferSize - 1` bytes. False with LastError set
// when the system does not give it.
bool ComputerName(std::string& name, size_t bufferSize);

// The dotted text of the first IPv4 address that `hostName` resolves to. False when
// it resolves to none (LastError set to the resolver's code).
bool FirstIPv4Address(const std::string& hostName, std::string& address);

struct KernelIdentity {
  std::string system;   // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64", "aarch64", "i686", ...
};
bool GetKernelIdentity(KernelIdentity& identity);

// The four registers EAX, EBX, ECX, EDX of processor identification function `leaf`.
// False when the processor has no such instruction or does not offer the leaf.
bool ProcessorIdentification(uint32_t leaf, std::array<uint32_t, 4>& registers);

// The 512 bytes of a drive's ATA IDENTIFY data as the drive sent them (every 16-bit
// word in ATA byte order). Opening a drive usually needs privileges: false with
// LastError set when the device cannot be opened or does not answer.
bool ReadAtaIdentify(const std::string& devicePath, std::array<uint8_t, 512>& identify);

}  // namespace platform
