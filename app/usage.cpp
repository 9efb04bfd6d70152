/*
 * Answers the two questions a person may ask on the command line. InfoRequestOf looks at argv to
 * tell a help or version request from a launch line, and the caller prints UsageText or
 * VersionText for it.
 */
#include "app/usage.h"

#include <cstring>

#include "app/launch_command.h"
#include "common/text.h"

InfoRequest InfoRequestOf(int argc, const char* const* argv) {
  // Exactly one argument is needed, so "prog --help extra" and a bare "prog" are both kNone; a
  // lone launch line like "host:123:info" falls through to kNone below.
  if (argc != 2 || argv[1] == nullptr) return InfoRequest::kNone;
  const char* word = argv[1];
  // Matching is exact and case-sensitive, so "-help" or "--HELP" are not requests.
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) return InfoRequest::kHelp;
  if (std::strcmp(word, "--version") == 0 || std::strcmp(word, "-V") == 0)
    return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

std::string VersionText() {
  // For example, it gives "KTLiveUpgrade 1.0.0\n" when the name is KTLiveUpgrade.
  return StrFormat("%s %s\n", kApplicationName, kUpdaterVersion);
}

std::string UsageText() {
  // Kept in step with the command-line section of README.md.
  return StrFormat(
      "用法: %s <宿主程序名>:<宿主进程号>:<升级信息>[:<账户信息>[:<平台>]]\n"
      "      %s --help | --version\n"
      "\n"
      "在线升级程序由宿主产品启动，不单独运行。启动行各项以冒号分隔：\n"
      "  宿主程序名   宿主产品的可执行文件名（安装前等待它退出）\n"
      "  宿主进程号   启动本程序的宿主进程号（十进制）\n"
      "  升级信息     升级信息记录所在：共享内存名，或宿主进程内的十进制地址\n"
      "  账户信息     账户信息记录所在，形式同上（可省略）\n"
      "  平台         宿主平台，64 表示 64 位宿主（可省略，默认 32）\n"
      "\n"
      "选项:\n"
      "  -h, --help     显示本帮助并退出\n"
      "  -V, --version  显示版本并退出\n"
      "\n"
      "退出状态:\n"
      "  0  完成：升级包已安装、安装程序已启动或程序文件已更新\n"
      "  1  用户取消或拒绝开始（另一个本产品的升级程序正在运行时也是）\n"
      "  2  准备失败：启动参数或记录不可用、登录、升级信息、文件列表、下载任务或服务器列表\n"
      "  3  下载失败\n"
      "  4  升级包安装程序无法启动（或升级包与描述不符）\n"
      "  5  宿主产品仍在运行，安装提示回答了“退出”\n"
      "  6  被 SIGINT 或 SIGTERM 中断，断点已保存\n"
      "  7  内部错误（已写入日志）\n"
      "  8  本地文件夹无法写入（权限、只读文件系统或磁盘已满）\n"
      "\n"
      "文件:\n"
      "  <程序目录>/live.conf   设置：服务器地址、宿主程序、超时（缺失时使用内置值）\n"
      "  <程序目录>/log4c.log   日志；程序目录无法写入时改写到\n"
      "                         $XDG_STATE_HOME/Kaltosoft/log4c.log（默认 ~/.local/state）\n"
      "  $XDG_CONFIG_HOME/Kaltosoft/   账户、代理和服务器状态（默认 ~/.config）\n"
      "\n"
      "环境变量:\n"
      "  KT_FRONTEND=console    有显示器时也使用终端界面\n",
      kApplicationName, kApplicationName);
}
