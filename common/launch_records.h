// The two records a host product hands to the updater at start, and the process-wide
// storage that keeps them (and the launch arguments) for every later reader. The
// records are written during start-up, before any worker thread runs, and only read
// afterwards (the login dialog rewrites the account), so they need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Byte-packed, little-endian, texts zero-terminated and zero-padded in the local
// code page: the layout the host writes.
#pragma pack(push, 1)
struct UpdateInfo {
  uint8_t kind;  // 1 package, 2 program files only, else decided by the service
  uint32_t productId;
  char carried[100];  // passed along, not interpreted
  char productName[100];
  char versionFrom[20];
  char versionTo[20];
  char packageName[100];  // file name, or a URL
  char description[400];
  char detailsUrl[100];
  uint32_t packageSize;
};

struct AuthInfo {
  char lockNumber[40];
  char userName[30];
  char password[40];
  char rest[140];  // not read
};
#pragma pack(pop)

static_assert(sizeof(UpdateInfo) == 849, "the host writes 849 bytes");
static_assert(offsetof(UpdateInfo, productName) == 105 && offsetof(UpdateInfo, versionTo) == 225 &&
              offsetof(UpdateInfo, packageName) == 245 && offsetof(UpdateInfo, description) == 345 &&
              offsetof(UpdateInfo, detailsUrl) == 745 && offsetof(UpdateInfo, packageSize) == 845);
static_assert(sizeof(AuthInfo) == 250, "the host writes 250 bytes");
static_assert(offsetof(AuthInfo, userName) == 40 && offsetof(AuthInfo, password) == 70);

// The text of a fixed-size field, never read past the field even when the host left
// out the terminating zero.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Clears the field and copies at most N - 1 bytes of `text` into it.
template <size_t N>
void SetFieldText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// The launch arguments after the program path.
struct LaunchArguments {
  std::string hostExeName;
  uint32_t hostPid = 0;
  int platform = 32;  // 64 marks a 64-bit host
  // Where the update record lay in the host's memory, when it was handed over that
  // way (a host process is then recognised by the record at that address).
  bool updateByAddress = false;
  uint64_t updateAddress = 0;
};

// The update record (all zero until start-up stores one).
UpdateInfo& GlobalUpdateInfo();
// The account record, or null until start-up has read one.
AuthInfo* GlobalAuthInfo();
// Makes the account record exist (cleared on first creation) and returns it.
AuthInfo& CreateGlobalAuthInfo();
LaunchArguments& GlobalLaunchArguments();
