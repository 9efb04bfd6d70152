// What the upgrade presenter asks of a front-end: drawing only. The presenter decides
// every text, visibility and state; a view shows them (the console in the terminal,
// the windowed front-end in its dialog) and forwards clicks and timer ticks to the
// presenter. Every call comes on the front-end's main thread.
#pragma once

#include <cstdint>
#include <string>

// The controls of the upgrade dialog.
enum class UpgradeControl {
  kMainButton,
  kCancelButton,
  kHeading,  // the text line: heading, progress and state texts
  kHint,
  kDetailsLink,
  kSpeed,
  kSize,
  kError,
  kActionLink,  // the failure state's link (manual installation)
  kFileList,
  kProgress,
};

// The states the dialog goes through; hidden to the notification area is orthogonal.
enum class UpgradePhase {
  kInitial,  // update available, waiting for "更新" (or preparation failed)
  kDownloading,
  kInstalling,
  kFinished,       // package installed
  kFinishedFiles,  // program files updated
  kFailed,         // download failed, "重试" offered
  kInstallerFailed,
};

// The figures behind the progress texts, for front-ends that show more than the texts.
struct UpgradeProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  int percent = 0;
  uint64_t averageSpeed = 0;  // bytes per second over the last few seconds
  // What this run has fetched so far (not what an earlier run left): a download that
  // ends before the first progress tick still has its bytes and speed.
  uint64_t runBytes = 0;
};

class IUpgradeView {
 public:
  static constexpr int kProgressTimer = 1;  // every 1000 ms: progress and completion
  static constexpr int kInstallTimer = 2;   // every 500 ms: install animation and poll
  static constexpr int kPrepareTimer = 3;   // every 100 ms: has the preparation ended?

  virtual ~IUpgradeView() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetText(UpgradeControl control, const std::string& text) = 0;
  virtual void Show(UpgradeControl control, bool shown) = 0;
  virtual void Enable(UpgradeControl control, bool enabled) = 0;
  // Moves the main button to where the cancel button stands (finished state).
  virtual void MoveMainButtonToCancelPlace() = 0;
  // Progress bar value, 0..100.
  virtual void SetProgress(int value) = 0;
  virtual void ShowProgressFigures(const UpgradeProgress& progress) = 0;
  // The file list's one row: the name and its status.
  virtual void SetListName(const std::string& name) = 0;
  virtual void SetListStatus(const std::string& status) = 0;
  // The two lines of the program-file finished state, in the highlight font and colour.
  virtual void ShowFinishedLines(const std::string& first, const std::string& second) = 0;
  // Called after the controls of a new state have been set.
  virtual void ShowPhase(UpgradePhase phase) = 0;

  // Window and notification-area icon.
  virtual bool IsShownNormally() const = 0;  // visible and not minimised
  virtual void ShowNormally() = 0;           // show, restore and bring to the front
  virtual void HideToTray() = 0;
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;

  // Opens a web address or a folder of our own.
  virtual void OpenLink(const std::string& target) = 0;

  // Starts (or restarts) a repeating timer; its ticks go to the presenter's OnTimer.
  virtual void StartTimer(int id, int periodMs) = 0;
  virtual void StopTimer(int id) = 0;
  // Removes the icon and ends the dialog: accepted (the accept path) or cancelled.
  virtual void EndDialog(bool accepted) = 0;
};
