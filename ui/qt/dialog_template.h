#pragma once
// Dialog templates kept as data in the resources (":/orbitrack/dialog<id>.json"), their
// conversion from dialog units to pixels, and the controls built from them. A dialog unit is a
// quarter of the template font's average character width horizontally and an eighth of its
// character height vertically.
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

namespace orbitrack {

struct TemplateControl {
  int id = -1;
  QString name;  // objectName of the widget built for it
  QString kind;  // button, defaultButton, progress, groupbox, static, frame, icon
  QRect rect;    // dialog units
  QString text;
  QString align;  // static texts: left, left-vcenter, right
  bool visible = true;
  bool tabStop = false;
};

struct DialogTemplate {
  int id = 0;
  QSize size;  // dialog units
  QString fontFace;
  int fontPointSize = 9;
  QString caption;
  std::vector<TemplateControl> controls;
};

// Null when the resource is missing or malformed.
[[nodiscard]] std::optional<DialogTemplate> loadDialogTemplate(int id);
// A string of the string table; empty when there is none.
[[nodiscard]] QString loadResourceString(int id);

// The template's font as this platform has it: "MS Shell Dlg" names Windows' dialog face, so it
// stands for the generic sans-serif face here.
[[nodiscard]] QFont templateFont(const QString& face, int pointSize);

struct DialogUnits {
  int baseX = 1;  // average character width in pixels
  int baseY = 1;  // character height in pixels

  [[nodiscard]] int toPixelsX(int units) const;
  [[nodiscard]] int toPixelsY(int units) const;
  // Converts the corners, so adjacent rectangles stay adjacent.
  [[nodiscard]] QRect toPixels(const QRect& units) const;
  [[nodiscard]] QSize toPixels(const QSize& units) const;
};

[[nodiscard]] DialogUnits dialogUnitsOf(const QFont& font);

// The program icon with all its sizes.
[[nodiscard]] QIcon programIcon();

// A static frame that shows a picture stretched over its whole area, rows and columns dropped
// rather than blended. Mouse events pass through to the window below.
class PictureFrame final : public QWidget {
 public:
  explicit PictureFrame(QWidget* parent = nullptr);
  void setPicture(const QPixmap& picture);
  [[nodiscard]] const QPixmap& picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
};

// Creates the template's controls in template order (so later ones lie above earlier ones and the
// tab order follows the template) and returns them by control id; controls without an id (-1)
// are created but not returned. Static texts, frames and group boxes let the mouse through.
std::map<int, QWidget*> buildTemplateControls(QWidget* parent, const DialogTemplate& dialog, const DialogUnits& units);

}  // namespace orbitrack
