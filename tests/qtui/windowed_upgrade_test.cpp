// The real updater in its window: a virtual X server with a notification area (a
// small tray host), the vendor simulator and a throttled download server. A host
// starts KTLiveUpgrade, which shows the window; screenshots of the downloading and
// the finished state are kept as artifacts and checked for drawn Chinese text.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <xcb/xcb.h>

#include "common/md5.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageName = "studio-setup.run";
constexpr int kBlockSize = 64 * 1024;
constexpr const char* kPassword = "window-password";
constexpr const char* kProductName = "卡托工作室";

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Capture(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// One window of `xwininfo -root -tree`: its name, class and place on the screen.
struct XWindow {
  std::string name;
  std::string wmClass;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int depth = 0;  // indentation: 0 for the root's children
  uint32_t id = 0;
};

std::vector<XWindow> ListWindows() {
  std::vector<XWindow> windows;
  // e.g.    0x200003 "更新内容": ("KTLiveUpgrade" "KTLiveUpgrade")  492x284+154+158  +154+158
  static const std::regex line(
      R"re(^(\s*)0x([0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::string all = Capture("xwininfo -root -tree 2>/dev/null");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::smatch m;
    std::string text = all.substr(start, end - start);
    if (std::regex_search(text, m, line)) {
      XWindow w;
      w.depth = static_cast<int>(m[1].length());
      w.id = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
      w.name = m[3];
      w.wmClass = m[5];
      w.width = std::stoi(m[6]);
      w.height = std::stoi(m[7]);
      w.x = std::stoi(m[8]);
      w.y = std::stoi(m[9]);
      windows.push_back(w);
    }
    start = end + 1;
  }
  return windows;
}

std::optional<XWindow> FindUpdaterWindow(const std::string& title, int minWidth = 300) {
  for (const XWindow& w : ListWindows()) {
    if (w.wmClass == "KTLiveUpgrade" && w.name == title && w.width > minWidth) return w;
  }
  return std::nullopt;
}

// A connection to the virtual X server, for what a window manager or a user would do
// there and what it would see.
class XConnection {
 public:
  explicit XConnection(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XConnection() { xcb_disconnect(connection_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool Ok() const { return xcb_connection_has_error(connection_) == 0; }

  // The close request of a window manager (its title bar's close button) to `window`.
  void RequestClose(uint32_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

  // The window `window` is a transient of (0: none).
  uint32_t TransientFor(uint32_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    uint32_t owner = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
      owner = *static_cast<uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return owner;
  }

  // Whether `upper` is stacked above `lower` among the root's children (the windows
  // of an X server without a window manager).
  bool StackedAbove(uint32_t upper, uint32_t lower) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen->root), nullptr);
    if (tree == nullptr) return false;
    // The children come bottom to top.
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    int upperAt = -1;
    int lowerAt = -1;
    for (int i = 0; i < count; ++i) {
      if (children[i] == upper) upperAt = i;
      if (children[i] == lower) lowerAt = i;
    }
    std::free(tree);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  xcb_connection_t* connection_;
};

// Glyph cells of the light text in a band of `image`: columns with light pixels, cut
// at empty columns; each cell's bitmap is kept as a string. A text drawn as boxes of a
// missing font gives one cell bitmap over and over.
std::vector<std::string> GlyphCells(const QImage& image, QRect band) {
  std::vector<std::string> cells;
  std::string cell;
  for (int x = band.left(); x <= band.right(); ++x) {
    std::string column;
    bool ink = false;
    for (int y = band.top(); y <= band.bottom(); ++y) {
      QColor c = image.pixelColor(x, y);
      const bool light = c.red() > 200 && c.green() > 200 && c.blue() > 200;
      column.push_back(light ? '#' : '.');
      ink = ink || light;
    }
    if (ink) {
      cell += column;
    } else if (!cell.empty()) {
      cells.push_back(cell);
      cell.clear();
    }
  }
  if (!cell.empty()) cells.push_back(cell);
  return cells;
}

class WindowedUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "trayer", "xwininfo"}) {
      if (!OnPath(program)) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    }
    // Xvfb picks a free display number itself and tells it on its output.
    ASSERT_TRUE(xvfb_.Start("/usr/bin/Xvfb", {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                                              "-nolisten", "tcp"}));
    std::optional<std::string> number = xvfb_.ReadLine(20000);
    ASSERT_TRUE(number.has_value());
    display_ = ":" + *number;
    displayEnv_ = std::make_unique<kttest::ScopedEnv>("DISPLAY", display_.c_str());
    ASSERT_TRUE(tray_.Start(Capture("command -v trayer | tr -d '\\n'"),
                            {"trayer", "--edge", "bottom", "--align", "right", "--height", "32",
                             "--widthtype", "request", "--SetDockType", "false"}));
    for (int i = 0; i < 100 && !TrayHostUp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(TrayHostUp()) << Capture("xwininfo -root -tree");
  }

  bool TrayHostUp() const {
    for (const XWindow& w : ListWindows()) {
      if (w.wmClass == "Trayer" || w.name == "panel") return true;
    }
    return false;
  }

  // The product folder, servers and scenario of a package-and-program-files upgrade
  // whose package arrives slowly enough to be seen downloading. The upgrade
  // information is answered after `fileInfoDelaySeconds`.
  void Serve(int fileInfoDelaySeconds = 0) {
    for (const char* folder : {"product", "temp", "config", "server/files", "program-files/bin"}) {
      fs::create_directories(dir_.Path() + folder);
    }
    fs::copy_file(KT_UPDATER, dir_.File("product/KTLiveUpgrade"));
    kttest::WriteFile(dir_.File("program-files/bin/solver"), "#!/bin/sh\necho solver 12\n");
    fs::copy(dir_.File("program-files"), dir_.File("server/files"), fs::copy_options::recursive);
    std::string package = "#!/bin/sh\necho \"installed $1\" >> '" + dir_.File("installer.record") + "'\nexit 0\n";
    package.resize(12 * kBlockSize, '#');
    kttest::WriteFile(dir_.File(std::string("server/") + kPackageName), package);
    ASSERT_TRUE(download_.Start(kttest::kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root",
                                                  dir_.File("server"), "--record", dir_.File("download.record")}));
    const std::string url = "http://127.0.0.1:" + std::to_string(download_.Port()) + "/" + kPackageName +
                            "?throttle=120000";
    kttest::WriteFile(dir_.File("scenario.json"), R"({
      "accounts": {"flow": ")" + MD5OfText(kPassword) + R"("},
      "session": {"required": true},
      "resources": true,
      "answers": {
        "getKTUpgradeFileInfo": {"delay": )" + std::to_string(fileInfoDelaySeconds) + R"(, "return": {"blocksInfo": {"$block_info": {"file": ")" +
                                 dir_.File(std::string("server/") + kPackageName) + R"(", "block_size": )" +
                                 std::to_string(kBlockSize) + R"(}}, "fileType": 0}},
        "getVersionDownloadURLList": {"return": [")" + url + R"("]}
      },
      "program_files": {"folder": ")" + dir_.File("program-files") + R"(",
                        "url_prefixes": ["http://127.0.0.1:)" + std::to_string(download_.Port()) + R"(/files/"],
                        "sub_product_version": 12, "default_version": "3.3.0.12"}
    })");
    ASSERT_TRUE(soap_.Start(kttest::kPython, {KT_SOAP_SERVER, "--port", "0", "--scenario",
                                              dir_.File("scenario.json"), "--record", dir_.File("soap.record")}));
    kttest::WriteFile(dir_.File("product/live.conf"),
                      "[SERVER OPTION]\nZAVOZO SERVER=127.0.0.1:" + std::to_string(soap_.Port()) +
                          "\nZAVOZO BACKUP=\n[PRODUCT OPTION]\nPRODUCT APP=kalto-studio\n");
  }

  // The host product starts the updater for the served package as product `productId`.
  bool StartHost(kttest::ChildProcess& host, const char* productId) {
    const bool started = host.Start(
        KT_HOST_SIM, {KT_HOST_SIM, "--updater", dir_.File("product/KTLiveUpgrade"), "--host-exe", "kalto-studio",
                      "--kind", "1", "--product-id", productId, "--product-name", kProductName, "--version-from",
                      "3.2", "--version-to", "3.3.0.12", "--package-name", kPackageName, "--package-size",
                      std::to_string(12 * kBlockSize), "--user", "flow", "--password", kPassword, "--lock-number",
                      "LN-7"});
    if (started) host.CloseStdin();
    return started;
  }

  // Waits for the updater's window with `title` (wider than `minWidth`).
  std::optional<XWindow> WaitForWindow(const std::string& title, int timeoutMs,
                                       int minWidth = 300) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      if (auto window = FindUpdaterWindow(title, minWidth)) return window;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Grabs the window from the screen and keeps it as an artifact.
  QImage Screenshot(const XWindow& window, const std::string& name) {
    if (!gui_) {
      static int argc = 1;
      static char program[] = "qtui_xvfb_tests";
      static char* argv[] = {program, nullptr};
      qputenv("QT_QPA_PLATFORM", "xcb");
      gui_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    QImage whole = screen->grabWindow(0).toImage();
    QImage image = whole.copy(window.x, window.y, window.width, window.height);
    fs::create_directories(KT_ARTIFACT_DIR);
    image.save(QString::fromStdString(std::string(KT_ARTIFACT_DIR) + "/window-" + name + ".png"));
    whole.save(QString::fromStdString(std::string(KT_ARTIFACT_DIR) + "/screen-" + name + ".png"));
    return image;
  }

  static void ExpectDrawnText(const QImage& image, const std::string& what) {
    // The title bar: light text on the theme's colour, left of the buttons.
    std::vector<std::string> cells = GlyphCells(image, QRect(4, 6, image.width() - 100, 18));
    std::set<std::string> distinct(cells.begin(), cells.end());
    EXPECT_GE(cells.size(), 4u) << what;
    EXPECT_GE(distinct.size(), 3u) << what << ": the title is one glyph repeated (no CJK font?)";
  }

  kttest::TempDir dir_;
  kttest::ChildProcess xvfb_;
  kttest::ChildProcess tray_;
  std::string display_;
  std::unique_ptr<kttest::ScopedEnv> displayEnv_;
  kttest::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
  kttest::ScopedEnv platform_{"QT_QPA_PLATFORM", nullptr};
  kttest::ScopedEnv frontEnd_{"KT_FRONTEND", nullptr};
  kttest::ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  kttest::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()};
  kttest::ScopedEnv temp_{"TMPDIR", (dir_.Path() + "temp").c_str()};
  kttest::AnnouncedServer download_;
  kttest::AnnouncedServer soap_;
  std::unique_ptr<QGuiApplication> gui_;
};

TEST_F(WindowedUpgradeTest, ShowsTheWholeUpgradeInTheWindowWithItsIcon) {
  Serve();
  kttest::ChildProcess host;
  ASSERT_TRUE(StartHost(host, "424242"));
  const std::string log = dir_.File("product/log4c.log");

  std::optional<XWindow> downloading = WaitForWindow("更新内容", 30000);
  ASSERT_TRUE(downloading.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a progress tick or two
  ExpectDrawnText(Screenshot(*downloading, "downloading"), "downloading");

  // The icon sits in the tray host: a small window of the updater below the root's children.
  bool iconEmbedded = false;
  for (const XWindow& w : ListWindows()) {
    iconEmbedded = iconEmbedded || (w.wmClass == "KTLiveUpgrade" && w.depth > 5 && w.width <= 64);
  }
  EXPECT_TRUE(iconEmbedded) << Capture("xwininfo -root -tree");
  EXPECT_NE(kttest::ReadFile(log).find("notification icon added"), std::string::npos) << kttest::ReadFile(log);

  std::optional<XWindow> finished = WaitForWindow("更新安装完成", 60000);
  ASSERT_TRUE(finished.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ExpectDrawnText(Screenshot(*finished, "finished"), "finished");

  // Nobody clicks "完成": a stop signal ends the finished upgrade with its status.
  std::string pidText = Capture("pgrep -f '^" + dir_.File("product/KTLiveUpgrade") + "' | head -1");
  ASSERT_FALSE(pidText.empty());
  ::kill(std::stoi(pidText), SIGTERM);
  EXPECT_EQ(host.Wait(30000), 0) << kttest::ReadFile(log);
  EXPECT_NE(kttest::ReadFile(dir_.File("installer.record")).find("installed path<"), std::string::npos);
  EXPECT_NE(kttest::ReadFile(dir_.File("product/live.conf")).find("CloudVer=12"), std::string::npos);
}

// The servers take their time with the upgrade information: the window is drawn and
// answers meanwhile, and a stop asked for then ends the upgrade before any download.
TEST_F(WindowedUpgradeTest, KeepsAnsweringWhileTheServersPrepareSlowly) {
  Serve(8);
  kttest::ChildProcess host;
  ASSERT_TRUE(StartHost(host, "424243"));
  const std::string log = dir_.File("product/log4c.log");
  // The initial state, while the upgrade information is awaited.
  std::optional<XWindow> preparing = WaitForWindow(kProductName, 30000);
  ASSERT_TRUE(preparing.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  for (int i = 0; i < 100 && kttest::ReadFile(dir_.File("soap.record")).find("getKTUpgradeFileInfo") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(kttest::ReadFile(dir_.File("soap.record")).find("getKTUpgradeFileInfo"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to paint
  ExpectDrawnText(Screenshot(*preparing, "preparing"), "preparing");

  // The stop signal is seen by the window's poll while the answer is still awaited.
  std::string pidText = Capture("pgrep -f '^" + dir_.File("product/KTLiveUpgrade") + "' | head -1");
  ASSERT_FALSE(pidText.empty());
  ::kill(std::stoi(pidText), SIGTERM);
  EXPECT_EQ(host.Wait(60000), 6) << kttest::ReadFile(log);
  const std::string log4c = kttest::ReadFile(log);
  EXPECT_NE(log4c.find("Stop signal 15"), std::string::npos) << log4c;
  // The preparation gave up after the slow answer: no server list, no download.
  EXPECT_EQ(kttest::ReadFile(dir_.File("soap.record")).find("getVersionDownloadURLList"), std::string::npos);
  EXPECT_EQ(kttest::ReadFile(dir_.File("download.record")), "");
}

// On an X server without a window manager, ✕ during the download asks whether to
// quit. The question is a transient of the window and stays on top of it; the package
// completes behind it, but the installer waits for the answer. "否" (the box's close)
// goes on to the installer, once.
TEST_F(WindowedUpgradeTest, QuitQuestionStaysOnTopAndHoldsTheInstallerUntilAnswered) {
  Serve();
  kttest::ChildProcess host;
  ASSERT_TRUE(StartHost(host, "424244"));
  const std::string log = dir_.File("product/log4c.log");
  XConnection x(display_);
  ASSERT_TRUE(x.Ok());

  std::optional<XWindow> downloading = WaitForWindow("更新内容", 30000);
  ASSERT_TRUE(downloading.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  x.RequestClose(downloading->id);
  std::optional<XWindow> question = WaitForWindow("在线升级", 10000, 0);
  ASSERT_TRUE(question.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  EXPECT_EQ(x.TransientFor(question->id), downloading->id);
  EXPECT_TRUE(x.StackedAbove(question->id, downloading->id)) << Capture("xwininfo -root -tree");

  // The whole package arrives while the question is open; ticks go on behind it.
  const std::string package =
      dir_.File("temp/8D306428-5C3A-4fad-BEBC-76217704A7EB/") + kPackageName;
  ASSERT_TRUE(kttest::Eventually(
      [&] {
        std::error_code error;
        return fs::file_size(package, error) == static_cast<uintmax_t>(12 * kBlockSize) && !error;
      },
      60000))
      << kttest::ReadFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(FindUpdaterWindow("更新安装完成").has_value()) << Capture("xwininfo -root -tree");
  EXPECT_EQ(kttest::ReadFile(dir_.File("installer.record")), "");
  EXPECT_TRUE(x.StackedAbove(question->id, downloading->id)) << Capture("xwininfo -root -tree");
  Screenshot(*question, "quit-question");

  x.RequestClose(question->id);  // the box's close is its safe answer, "否"
  std::optional<XWindow> finished = WaitForWindow("更新安装完成", 60000);
  ASSERT_TRUE(finished.has_value()) << Capture("xwininfo -root -tree") << kttest::ReadFile(log);
  std::string pidText = Capture("pgrep -f '^" + dir_.File("product/KTLiveUpgrade") + "' | head -1");
  ASSERT_FALSE(pidText.empty());
  ::kill(std::stoi(pidText), SIGTERM);
  EXPECT_EQ(host.Wait(30000), 0) << kttest::ReadFile(log);
  const std::string record = kttest::ReadFile(dir_.File("installer.record"));
  EXPECT_EQ(record.find("installed path<"), record.rfind("installed path<")) << record;
  EXPECT_NE(record.find("installed path<"), std::string::npos) << record;
}

}  // namespace
