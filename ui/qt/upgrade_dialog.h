#pragma once
// The tool's one window: a frameless, fixed-size white dialog built from template 102. It shows the
// upgrade screen (UpgradeScreen) and owns the device side (ScreenDevices), whose events reach the
// screen through a ScreenEventAdapter that queues them to the user-interface thread and whose
// service the screen calls, as the command line's does.
//
// Threads: listener() is called on worker threads; every other member runs on the user-interface
// thread.
#include <QDialog>
#include <QFont>
#include <QPoint>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/screen_devices.h"
#include "app/screen_event_adapter.h"
#include "app/upgrade_screen.h"
#include "core/listeners.h"
#include "transport/platform.h"

class QMenu;
class QAction;
class QProgressBar;

namespace orbitrack {

class CTransparentButton;
class PictureFrame;

// The About box (template 100).
class CAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

class CTolvaneOrbitrackProFWUpgradeToolDlg final : public QDialog, private ScreenView {
  Q_OBJECT

 public:
  static constexpr QRgb kTextGrey = 0xFF717073;  // RGB(113,112,115)

  // The product's window: the process's platform, the firmware files found where they are looked
  // for (locateFirmware).
  explicit CTolvaneOrbitrackProFWUpgradeToolDlg(QWidget* parent = nullptr);
  // The same window on a given platform (transport, clock, receivers) and firmware folder: the
  // folder the user named, or empty to look in the usual places.
  CTolvaneOrbitrackProFWUpgradeToolDlg(const Platform& platform, const std::string& firmwareFolder,
                                       QWidget* parent = nullptr);
  // Hides the window, then stops the device manager before anything it reports to goes away.
  ~CTolvaneOrbitrackProFWUpgradeToolDlg() override;

  // The device manager's listener: worker threads; each operation returns at once.
  [[nodiscard]] ToUIMessageListener& listener() { return events_; }

  [[nodiscard]] UpgradeScreen& upgradeScreen() { return screen_; }
  [[nodiscard]] QWidget* control(ControlId id) const;
  // The window's menu with the About entry, shown from the window body's context menu.
  [[nodiscard]] QMenu* systemMenu() const { return systemMenu_; }
  [[nodiscard]] bool dragging() const { return dragging_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Tooltips of the controls that let the mouse through (the status line's explanation).
  bool event(QEvent* event) override;
  // Sees every key press for the window and its controls before they do.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createControls();
  void setUpLook();
  void startDevices(const Platform& platform, const std::string& firmwareFolder);
  void onUpgradeNow();
  void onMinimiseButton();
  void onCloseButton();
  // Asks before closing while an upgrade is under way; true to close.
  bool confirmClose();
  void showAbout();
  // Opens the window's menu under its top-left corner (Alt+Space).
  void showSystemMenu();
  // The first key pressed in the window shows the keyboard focus from then on, as Windows does.
  void showFocusCues();
  [[nodiscard]] std::optional<ControlId> controlOf(const QWidget* widget) const;

  // ScreenView (user-interface thread)
  void setControlText(ControlId id, const std::string& text) override;
  void setControlToolTip(ControlId id, const std::string& text) override;
  void showControl(ControlId id, bool visible) override;
  [[nodiscard]] bool isControlVisible(ControlId id) const override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  [[nodiscard]] ModifierKeys modifierKeys() const override;

  std::map<int, QWidget*> controls_;
  PictureFrame* logoArea_ = nullptr;
  CTransparentButton* upgradeButton_ = nullptr;
  CTransparentButton* minimiseButton_ = nullptr;
  CTransparentButton* closeButton_ = nullptr;
  QProgressBar* upgradeProgress_ = nullptr;
  QMenu* systemMenu_ = nullptr;

  QFont titleFont_;
  QFont labelFont_;
  QColor titleColor_;
  QColor labelColor_;

  // The set-up puts the focus on Upgrade Now, which is hidden then; the first activation would
  // move it to the next visible control, so it is given to Upgrade Now once more after that.
  bool focusUpgradeOnActivation_ = true;

  bool dragging_ = false;
  QPoint dragStart_;   // screen position of the pointer when the drag began
  QPoint dragOrigin_;  // screen position of the window's top-left corner then

  Qt::KeyboardModifiers keyModifiers_;

  UpgradeScreen screen_;
  ScreenEventAdapter events_;
  std::unique_ptr<ScreenDevices> devices_;  // last: stopped and destroyed first
};

}  // namespace orbitrack
