/*
 * Turns errno values into a few plain Chinese words and builds the two user messages that embed
 * them with the affected path.
 */
#include "app/local_file_text.h"

#include <cerrno>

#include "common/text.h"
#include "platform/process.h"

std::string LocalErrorWords(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "没有权限";
    case EROFS:
      return "只读文件系统";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    case ENOENT:
      return "不存在";
    case EISDIR:
      return "是一个文件夹";
    case ENOTDIR:
      return "路径中有同名文件";
    default:
      break;
  }
  // Any errno not listed here falls back to the platform's own error text.
  return platform::ErrorText(error);
}

std::string LocalWriteFailureText(const std::string& folder, int error) {
  return StrFormat(
      "无法写入文件夹“%s”（%s）。请让当前用户可以写入该文件夹并确认磁盘有剩余空间，然后重试。",
      folder.c_str(), LocalErrorWords(error).c_str());
}

std::string SettingsUnreadableText(const std::string& path, int error) {
  return StrFormat("无法读取配置文件“%s”（%s），将使用内置的服务器地址。", path.c_str(),
                   LocalErrorWords(error).c_str());
}
