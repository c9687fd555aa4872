#include "ui/qt/upgrade_dialog.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>

#include <utility>

#include "ui/qt/dialog_template.h"
#include "ui/qt/transparent_button.h"

namespace orbitrack {

namespace {

constexpr int kMainTemplate = 102;
constexpr int kAboutTemplate = 100;
constexpr int kAboutString = 101;

int keyCodeOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return keycode::kEnter;
    case Qt::Key_Space: return keycode::kSpace;
    case Qt::Key_Escape: return keycode::kEscape;
    default: return 0;
  }
}

QFont arialPoints(int points) {
  QFont font(QStringLiteral("Arial"), points);
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  return font;
}

// Builds a dialog's controls from its template and sizes the dialog; the controls by id.
std::map<int, QWidget*> buildFromTemplate(QDialog& dialog, int templateId) {
  const auto t = loadDialogTemplate(templateId);
  if (!t) return {};
  const QFont font = templateFont(t->fontFace, t->fontPointSize);
  dialog.setFont(font);
  const DialogUnits units = dialogUnitsOf(font);
  dialog.setFixedSize(units.toPixels(t->size));
  if (!t->caption.isEmpty()) dialog.setWindowTitle(t->caption);
  return buildTemplateControls(&dialog, *t, units);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("aboutBox"));
  const auto controls = buildFromTemplate(*this, kAboutTemplate);
  if (auto* icon = findChild<QLabel*>(QStringLiteral("aboutIcon"))) {
    icon->setPixmap(programIcon().pixmap(icon->size()));
  }
  if (auto it = controls.find(1); it != controls.end()) {
    if (auto* ok = qobject_cast<QPushButton*>(it->second)) {
      connect(ok, &QPushButton::clicked, this, &QDialog::accept);
      ok->setFocus();
    }
  }
}

// ---------------------------------------------------------------------------------------------

CTolvaneOrbitrackProFWUpgradeToolDlg::CTolvaneOrbitrackProFWUpgradeToolDlg(QWidget* parent)
    : CTolvaneOrbitrackProFWUpgradeToolDlg(defaultPlatform(), std::string(), parent) {}

CTolvaneOrbitrackProFWUpgradeToolDlg::CTolvaneOrbitrackProFWUpgradeToolDlg(const Platform& platform,
                                                                           const std::string& firmwareFolder,
                                                                           QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint),
      titleColor_(QColor::fromRgb(kTextGrey)),
      labelColor_(QColor::fromRgb(kTextGrey)),
      screen_(*this),
      // Queued calls to one receiver run in the order they were posted; a call still queued when
      // the window is destroyed is dropped with it.
      events_(screen_, [this](ScreenEventAdapter::Work work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
      }) {
  setObjectName(QStringLiteral("upgradeDialog"));
  createControls();
  setUpLook();
  startDevices(platform, firmwareFolder);
}

CTolvaneOrbitrackProFWUpgradeToolDlg::~CTolvaneOrbitrackProFWUpgradeToolDlg() {
  qApp->removeEventFilter(this);
  // Stopping the device side joins its threads, which may take a second or more while they end
  // their waits: the window is off the screen before it starts.
  hide();
  screen_.setService(nullptr);
  // Joins every thread that may still call the listener operations or read fastPace.
  devices_.reset();
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::createControls() {
  controls_ = buildFromTemplate(*this, kMainTemplate);
  logoArea_ = dynamic_cast<PictureFrame*>(control(ControlId::logoArea));
  upgradeButton_ = qobject_cast<CTransparentButton*>(control(ControlId::upgradeButton));
  minimiseButton_ = qobject_cast<CTransparentButton*>(control(ControlId::minimiseButton));
  closeButton_ = qobject_cast<CTransparentButton*>(control(ControlId::closeButton));
  upgradeProgress_ = qobject_cast<QProgressBar*>(control(ControlId::upgradeProgress));

  // Enter is the key rule's alone: the dialog must not hand it to a focused button as well.
  for (CTransparentButton* b : {upgradeButton_, minimiseButton_, closeButton_}) {
    if (b != nullptr) b->setAutoDefault(false);
  }
  // What a screen reader says for each control; the captions stay. The bar's value is its own.
  for (const auto& [id, widget] : controls_) {
    if (const char* name = orbitrack::accessibleName(static_cast<ControlId>(id)))
      widget->setAccessibleName(QString::fromUtf8(name));
  }
  if (upgradeButton_ != nullptr) {
    // A hidden button takes no command: the key rule may have hidden it while the same key goes
    // on to it as the focused control.
    connect(upgradeButton_, &QAbstractButton::clicked, this, [this] {
      if (upgradeButton_->isVisible()) onUpgradeNow();
    });
  }
  if (minimiseButton_ != nullptr) {
    connect(minimiseButton_, &QAbstractButton::clicked, this, [this] { onMinimiseButton(); });
  }
  if (closeButton_ != nullptr) {
    connect(closeButton_, &QAbstractButton::clicked, this, [this] { onCloseButton(); });
  }
  if (upgradeProgress_ != nullptr) {
    upgradeProgress_->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid rgb(188,188,188); background: rgb(230,230,230); }"
                       "QProgressBar::chunk { background: rgb(6,176,37); }"));
  }
  if (auto* frame = findChild<QGroupBox*>(QStringLiteral("panelFrame"))) {
    // An empty-titled group box draws its frame half a text line below its top.
    frame->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid rgb(220,220,220); border-radius: 3px;"
                                        " margin-top: %1px; }")
                             .arg(QFontMetrics(font()).height() / 2));
  }
  qApp->installEventFilter(this);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setUpLook() {
  // 1. The window's menu with the About entry (left out when the entry's text is empty).
  systemMenu_ = new QMenu(this);
  systemMenu_->setObjectName(QStringLiteral("systemMenu"));
  const QString about = loadResourceString(kAboutString);
  if (!about.isEmpty()) {
    systemMenu_->addSeparator();
    QAction* action = systemMenu_->addAction(about);
    action->setObjectName(QStringLiteral("aboutAction"));
    connect(action, &QAction::triggered, this, [this] { showAbout(); });
  }

  // 2. Icons, and the window text.
  setWindowIcon(programIcon());
  setWindowTitle(QString::fromStdString(toolTitle()));

  // 3. Centred on the screen; exec() shows it.
  if (const QScreen* s = QWidget::screen(); s != nullptr) {
    const QRect area = s->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  // 4.
  dragging_ = false;

  // 5.
  setControlText(ControlId::titleText, toolTitle());

  // 6. The logo, stretched over the whole logo area.
  if (logoArea_ != nullptr) logoArea_->setPicture(QPixmap(QStringLiteral(":/orbitrack/logo.png")));

  // 7. Fonts and colours of the static lines: grey Arial on opaque white, the title larger.
  titleFont_ = arialPoints(16);
  labelFont_ = arialPoints(11);
  for (QLabel* label : findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
    const bool isTitle = label == control(ControlId::titleText);
    label->setFont(isTitle ? titleFont_ : labelFont_);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, isTitle ? titleColor_ : labelColor_);
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
    label->setAutoFillBackground(true);
  }

  // 8.-10. The minimise and close buttons show no outline on the white window.
  for (CTransparentButton* b : {minimiseButton_, closeButton_}) {
    if (b == nullptr) continue;
    b->setTextColor(QColor::fromRgb(kTextGrey));
    b->setNormalColor(Qt::white);
    b->setBorderColor(Qt::white);
    b->setActiveBorderColor(Qt::white);
  }
  if (upgradeButton_ != nullptr) {
    upgradeButton_->setTextColor(QColor::fromRgb(kTextGrey));
    upgradeButton_->setNormalColor(Qt::white);
    // 11.
    upgradeButton_->setCaptionFont();
    upgradeButton_->setFocus();
  }
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::startDevices(const Platform& platform, const std::string& firmwareFolder) {
  devices_ = std::make_unique<ScreenDevices>(screen_, events_, platform, firmwareFolder);
  screen_.setService(&devices_->service());
}

QWidget* CTolvaneOrbitrackProFWUpgradeToolDlg::control(ControlId id) const {
  const auto it = controls_.find(static_cast<int>(id));
  return it != controls_.end() ? it->second : nullptr;
}

// --- user actions ------------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::onUpgradeNow() { screen_.onUpgradeNow(); }

void CTolvaneOrbitrackProFWUpgradeToolDlg::onMinimiseButton() { showMinimized(); }

void CTolvaneOrbitrackProFWUpgradeToolDlg::onCloseButton() {
  // Ends the modal run and with it the program, once the user agrees while firmware is written.
  // Hidden first: what ends after the modal run (the device side's threads) ends unseen.
  if (!confirmClose()) return;
  hide();
  QCoreApplication::exit(0);
}

// Alt+F4 and the window manager's close.
void CTolvaneOrbitrackProFWUpgradeToolDlg::closeEvent(QCloseEvent* event) {
  if (!confirmClose()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::confirmClose() {
  if (!screen_.upgradeUnderWay()) return true;
  QMessageBox question(QMessageBox::Warning, QString::fromStdString(toolTitle()),
                       QString::fromUtf8(screentext::kCloseQuestion), QMessageBox::Yes | QMessageBox::No, this);
  question.setObjectName(QStringLiteral("closeGuard"));
  // "No" is the default, and Escape keeps the upgrade running.
  question.setDefaultButton(QMessageBox::No);
  question.setEscapeButton(QMessageBox::No);
  return question.exec() == QMessageBox::Yes;
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showSystemMenu() {
  if (!systemMenu_->actions().isEmpty()) systemMenu_->popup(mapToGlobal(QPoint(0, 0)));
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showFocusCues() {
  // Qt's own mark of a window whose focus the keyboard moved; the buttons draw their focus by it.
  if (testAttribute(Qt::WA_KeyboardFocusChange)) return;
  setAttribute(Qt::WA_KeyboardFocusChange);
  if (QWidget* focus = focusWidget()) focus->update();
}

std::optional<ControlId> CTolvaneOrbitrackProFWUpgradeToolDlg::controlOf(const QWidget* widget) const {
  for (const auto& [id, w] : controls_) {
    if (w == widget) return static_cast<ControlId>(id);
  }
  return std::nullopt;
}

// --- window events -----------------------------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The press grabs the mouse until release, so the moves keep coming here.
    dragStart_ = event->globalPosition().toPoint();
    dragOrigin_ = pos();
    dragging_ = true;
  }
  QDialog::mousePressEvent(event);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) move(dragOrigin_ + (event->globalPosition().toPoint() - dragStart_));
  QDialog::mouseMoveEvent(event);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && dragging_) dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The right button on the body, or the menu key wherever the focus is.
  if (!systemMenu_->actions().isEmpty()) systemMenu_->exec(event->globalPos());
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The static texts let the mouse through for dragging, so the help request for a point over
    // one comes here; topmost first, as the controls lie.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QList<QWidget*> children = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
      QWidget* w = *it;
      if (!w->isVisible() || !w->testAttribute(Qt::WA_TransparentForMouseEvents) || w->toolTip().isEmpty()) continue;
      if (!w->geometry().contains(help->pos())) continue;
      QToolTip::showText(help->globalPos(), w->toolTip(), w, w->rect());
      return true;
    }
  }
  return QDialog::event(event);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && focusUpgradeOnActivation_) {
    focusUpgradeOnActivation_ = false;
    // Queued: the activation picks its own focus widget after this event. Focus given to the
    // still hidden button is kept for it and arrives when the button is shown.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (upgradeButton_ != nullptr) upgradeButton_->setFocus(Qt::ActiveWindowFocusReason);
        },
        Qt::QueuedConnection);
  }
  QDialog::changeEvent(event);
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || (widget != this && !isAncestorOf(widget))) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  showFocusCues();
  const Qt::KeyboardModifiers modifiers = key->modifiers();
  const bool altAlone = modifiers.testFlag(Qt::AltModifier) && !modifiers.testFlag(Qt::ControlModifier);
  if (altAlone) {
    // Alt with a key is the system's, not the key rule's (Windows sends it as WM_SYSKEYDOWN):
    // Alt+Space opens the window's menu, and no Alt key starts the upgrade.
    if (key->key() == Qt::Key_Space && !key->isAutoRepeat()) showSystemMenu();
    return key->key() == Qt::Key_Space || keyCodeOf(key->key()) != 0;
  }
  const int code = keyCodeOf(key->key());
  if (code == 0) return false;

  // A press a control ignores is offered to its parents as well and judged again there; that is
  // harmless, as a start hides the button and nothing else in the rule changes state.
  keyModifiers_ = modifiers;
  // The key's receiver is the focused control (a key the control ignored comes back here for the
  // window, which is no control).
  switch (screen_.onKeyDown(code, controlOf(widget))) {
    case UpgradeScreen::KeyResult::consumed: return true;
    case UpgradeScreen::KeyResult::passOn: return false;
    case UpgradeScreen::KeyResult::pressFocused:
      // Once per press: a held key does not close the window's question again and again.
      if (!key->isAutoRepeat()) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->click();
      }
      return true;
  }
  return true;
}

// --- ScreenView (user-interface thread) --------------------------------------------------------

void CTolvaneOrbitrackProFWUpgradeToolDlg::setControlText(ControlId id, const std::string& text) {
  QWidget* w = control(id);
  const QString qtext = QString::fromStdString(text);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(qtext);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(qtext);
  }
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setControlToolTip(ControlId id, const std::string& text) {
  if (QWidget* w = control(id)) w->setToolTip(QString::fromStdString(text));
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::showControl(ControlId id, bool visible) {
  if (QWidget* w = control(id)) w->setVisible(visible);
}

bool CTolvaneOrbitrackProFWUpgradeToolDlg::isControlVisible(ControlId id) const {
  // Visibility of the control itself within the window, also before the window is first shown.
  const QWidget* w = control(id);
  return w != nullptr && w->isVisibleTo(this);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setProgressRange(int low, int high) {
  if (upgradeProgress_ != nullptr) upgradeProgress_->setRange(low, high);
}

void CTolvaneOrbitrackProFWUpgradeToolDlg::setProgressPosition(int position) {
  if (upgradeProgress_ != nullptr) upgradeProgress_->setValue(position);
}

ModifierKeys CTolvaneOrbitrackProFWUpgradeToolDlg::modifierKeys() const {
  return ModifierKeys{keyModifiers_.testFlag(Qt::ControlModifier), keyModifiers_.testFlag(Qt::AltModifier),
                      keyModifiers_.testFlag(Qt::ShiftModifier)};
}

}  // namespace orbitrack
