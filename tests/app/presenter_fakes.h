// A scripted controller, a recording view and a scripted prompt for the tests of the
// upgrade presenter and the console front-end.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/upgrade_controller.h"
#include "app/upgrade_presenter.h"
#include "app/upgrade_view.h"
#include "common/prompt.h"
#include "tests/support/scripted_prompt.h"

namespace kttest {

// A flag one thread sets and another polls, in a fake that tests assign afresh.
class SharedFlag {
 public:
  SharedFlag() = default;
  // std::atomic cannot be copied, so copying and assigning copy its current value; this is what
  // lets a test replace a FakeController by assignment.
  SharedFlag(const SharedFlag& other) : value_(other.load()) {}
  SharedFlag& operator=(const SharedFlag& other) {
    value_ = other.load();
    return *this;
  }
  // Set on the preparation worker or the presenter's thread and polled by the test thread, hence
  // the atomic.
  void Set() { value_ = true; }
  bool load() const { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

// Each override returns a scripted field and counts or records its call; tests set the fields
// before the presenter acts and read the counters after. prepareCalls and duringPrepare run on the
// presenter's worker, so tests read them only after SettlePreparation or after the presenter is
// gone.
class FakeController : public IUpgradeController {
 public:
  // Scripted answers.
  uint64_t total = 1000;
  uint64_t downloaded = 0;
  std::function<uint64_t()> downloadedFn;  // when set, replaces `downloaded`
  int result = 0;
  int mode = kModePackageOnly;
  std::string errorText;
  PrepareResult prepareResult = PrepareResult::kReady;
  // Runs inside Prepare, on the presenter's preparation worker.
  std::function<void()> duringPrepare;
  std::function<void()> onStartDownload;
  bool oldNetLibrary = false;
  ProgramFilesState programFiles = ProgramFilesState::kRunning;
  bool restartHostOk = true;
  // Each true answer decrements the count and reports process id 4242; once it reaches zero the
  // answer is false with id 0.
  int hostRunningChecks = 0;  // FindRunningHost answers true this many times
  bool installerStartOk = true;
  bool installerThreadOk = true;
  // Each poll takes the front state; an empty deque answers kEnded, so two kRunning entries end on
  // the third poll.
  std::deque<InstallThreadState> polls;  // kEnded once empty
  std::string hostExe = "host";
  std::string packageFolder = "/tmp/package-folder";

  // What happened.
  int prepareCalls = 0;
  SharedFlag stopAsked;
  int startDownloadCalls = 0;
  int resultCalls = 0;
  std::vector<bool> startInstallerWaits;
  int installerThreadStarts = 0;
  int restartHostCalls = 0;
  int cloudVersionWrites = 0;
  int resetInstallerCalls = 0;
  // Mirrors the result of the last installer start, as InstallerStarted() reports; ResetInstaller
  // sets it back to true.
  bool installerStarted = true;

  PrepareResult Prepare() override {
    ++prepareCalls;
    if (duringPrepare) duringPrepare();
    return prepareResult;
  }
  void StopPreparation() override { stopAsked.Set(); }
  void StartDownload() override {
    ++startDownloadCalls;
    if (onStartDownload) onStartDownload();
  }
  uint64_t GetTotalSize() override { return total; }
  uint64_t GetDownloadedSize() override { return downloadedFn ? downloadedFn() : downloaded; }
  int GetDownloadResult() override {
    ++resultCalls;
    return result;
  }
  std::string GetErrorText() const override { return errorText; }
  ProgramFilesState GetProgramFilesState() override { return programFiles; }
  int UpgradeMode() const override { return mode; }
  const std::string& HostExeName() const override { return hostExe; }
  bool StartInstaller(bool wait) override {
    startInstallerWaits.push_back(wait);
    installerStarted = installerStartOk;
    return installerStartOk;
  }
  bool StartInstallerThread() override {
    // A thread that cannot start counts nothing and leaves installerStarted as it was.
    if (!installerThreadOk) return false;
    ++installerThreadStarts;
    // The thread starts, but installerStarted takes installerStartOk, so an installer that fails
    // inside the thread can be scripted.
    installerStarted = installerStartOk;
    return true;
  }
  InstallThreadState PollInstallerThread() override {
    if (polls.empty()) return InstallThreadState::kEnded;
    InstallThreadState state = polls.front();
    polls.pop_front();
    return state;
  }
  bool InstallerStarted() const override { return installerStarted; }
  void ResetInstaller() override {
    ++resetInstallerCalls;
    installerStarted = true;
  }
  bool RestartHost() override {
    ++restartHostCalls;
    return restartHostOk;
  }
  bool FindRunningHost(const std::string& name, uint32_t* pid) override {
    lastHostName = name;
    if (hostRunningChecks > 0) {
      --hostRunningChecks;
      *pid = 4242;
      return true;
    }
    *pid = 0;
    return false;
  }
  bool IsOldNetLibrary() override { return oldNetLibrary; }
  void WriteCloudVersion() override { ++cloudVersionWrites; }
  std::string CompletedPackageFolder() const override { return packageFolder; }

  std::string lastHostName;
};

// Keeps the last value per control and the full history of titles, progress figures and phases, so
// tests can check both the end state and the order of changes.
class RecordingView : public IUpgradeView {
 public:
  std::string title;
  std::vector<std::string> titles;
  std::map<UpgradeControl, std::string> texts;
  std::map<UpgradeControl, bool> shown;
  std::map<UpgradeControl, bool> enabled;
  // -1 means the presenter never set the bar.
  int progress = -1;
  std::vector<UpgradeProgress> figures;
  std::string listName;
  std::string listStatus;
  std::vector<std::pair<std::string, std::string>> finishedLines;
  std::vector<UpgradePhase> phases;
  bool visible = true;
  int showNormallyCalls = 0;
  int hideCalls = 0;
  std::vector<std::pair<std::string, std::string>> balloons;
  std::vector<std::string> links;
  // StartTimer overwrites the period and StopTimer erases the id, so Running tells whether an id
  // was started and not stopped since.
  std::map<int, int> timers;  // running id -> period
  // Left empty until EndDialog; it then holds whether the dialog was accepted.
  std::optional<bool> ended;  // accepted?
  bool mainMoved = false;

  void SetTitle(const std::string& t) override {
    title = t;
    titles.push_back(t);
  }
  void SetText(UpgradeControl c, const std::string& text) override { texts[c] = text; }
  void Show(UpgradeControl c, bool s) override { shown[c] = s; }
  void Enable(UpgradeControl c, bool e) override { enabled[c] = e; }
  void MoveMainButtonToCancelPlace() override { mainMoved = true; }
  void SetProgress(int value) override { progress = value; }
  void ShowProgressFigures(const UpgradeProgress& p) override { figures.push_back(p); }
  void SetListName(const std::string& name) override { listName = name; }
  void SetListStatus(const std::string& status) override { listStatus = status; }
  void ShowFinishedLines(const std::string& a, const std::string& b) override {
    finishedLines.emplace_back(a, b);
  }
  void ShowPhase(UpgradePhase phase) override { phases.push_back(phase); }
  bool IsShownNormally() const override { return visible; }
  void ShowNormally() override {
    visible = true;
    ++showNormallyCalls;
  }
  void HideToTray() override {
    visible = false;
    ++hideCalls;
  }
  void ShowBalloon(const std::string& t, const std::string& text) override {
    balloons.emplace_back(t, text);
  }
  void OpenLink(const std::string& target) override { links.push_back(target); }
  void StartTimer(int id, int periodMs) override { timers[id] = periodMs; }
  void StopTimer(int id) override { timers.erase(id); }
  void EndDialog(bool accepted) override { ended = accepted; }

  bool Running(int id) const { return timers.count(id) != 0; }
  // A control that was never shown or enabled counts as hidden or disabled.
  bool IsShown(UpgradeControl c) const {
    auto it = shown.find(c);
    return it != shown.end() && it->second;
  }
  bool IsEnabled(UpgradeControl c) const {
    auto it = enabled.find(c);
    return it != enabled.end() && it->second;
  }
  std::string Text(UpgradeControl c) const {
    auto it = texts.find(c);
    return it != texts.end() ? it->second : std::string();
  }
};

// A scripted prompt whose message box runs `whileAsking` before it answers, as a
// windowed front-end's box runs the event loop that delivers the presenter's ticks
// and the icon's events while the user thinks.
class NestedLoopPrompt : public ScriptedPrompt {
 public:
  std::function<void()> whileAsking;

  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override {
    if (whileAsking) {
      // Once: a question asked from inside is asked without the loop.
      std::function<void()> loop = std::move(whileAsking);
      whileAsking = nullptr;
      loop();
    }
    // After the loop the answer comes from the scripted queue as for any other question.
    return ScriptedPrompt::ShowMessage(text, caption, buttons, icon);
  }
};

// Ticks the presenter's preparation poll until the preparation has ended (the worker
// is quick with a scripted controller).
inline void SettlePreparation(CUpgradePresenter& presenter, const RecordingView& view) {
  // Spins until the presenter stops its preparation timer, which it does once the worker has
  // ended; a preparation that never ends keeps this loop running.
  while (view.Running(IUpgradeView::kPrepareTimer)) {
    presenter.OnTimer(IUpgradeView::kPrepareTimer);
    std::this_thread::yield();
  }
}

}  // namespace kttest
