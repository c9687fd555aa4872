/*
 * Turns dialog descriptions stored as JSON resources into live Qt widgets. A caller loads a
 * template, makes its font, measures that font to get the dialog units, and passes template and
 * units to the builder, which creates, places and configures one child widget per control. The
 * units must come from the font the window uses, or texts and rectangles won't fit each other. The
 * string table and the program icon come from the same resources, which are registered on first
 * use.
 */
#include "ui/qt/dialog_template.h"

#include <algorithm>

#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "ui/qt/transparent_button.h"

// The resources live in a static library, so their registration has to be pulled in by a call.
static void initOrbitrackResources() { Q_INIT_RESOURCE(orbitrack); }

namespace orbitrack {

namespace {

// Runs the registration once, on the first call, through the initialiser of a function-local
// static. The macro sits in a function at global scope because Q_INIT_RESOURCE doesn't work inside
// a namespace.
void ensureResources() {
  static const bool done = [] {
    initOrbitrackResources();
    return true;
  }();
  (void)done;
}

// Rounds half away from zero, as the platform's dialog-unit conversion does.
int mulDiv(int number, int numerator, int denominator) {
  // Widened first, so that a large product can't overflow int. Adding half the denominator before
  // the truncating division does the rounding: 3 * 6 / 4 gives (18 + 2) / 4 = 5 for 4.5, and -3
  // gives -5. The denominator must be positive; callers pass 4 or 8.
  const long long product = static_cast<long long>(number) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// A root that is valid JSON but not an object counts as a failure too, just like a missing file or
// a syntax error.
std::optional<QJsonObject> loadJson(const QString& path) {
  ensureResources();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// An empty or unknown value falls through to left and top, the same as "left".
Qt::Alignment alignmentOf(const QString& align) {
  if (align == QLatin1String("right")) return Qt::AlignRight | Qt::AlignTop;
  if (align == QLatin1String("left-vcenter")) return Qt::AlignLeft | Qt::AlignVCenter;
  return Qt::AlignLeft | Qt::AlignTop;
}

// A kind that matches no branch ends up as static text, so a misspelt kind shows as a label
// instead of failing.
QWidget* createControl(QWidget* parent, const TemplateControl& c) {
  if (c.kind == QLatin1String("button")) {
    auto* button = new CTransparentButton(parent);
    button->setText(c.text);
    return button;
  }
  if (c.kind == QLatin1String("defaultButton")) {
    auto* button = new QPushButton(c.text, parent);
    button->setDefault(true);
    return button;
  }
  if (c.kind == QLatin1String("progress")) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    // The bar ignores presses; without this they would reach the dialog and start a window drag.
    bar->setAttribute(Qt::WA_NoMousePropagation);
    return bar;
  }
  if (c.kind == QLatin1String("groupbox")) {
    auto* box = new QGroupBox(c.text, parent);
    // Controls drawn within the box are its siblings, not its children, so a box lying above them
    // would otherwise take their clicks.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    return box;
  }
  if (c.kind == QLatin1String("frame")) return new PictureFrame(parent);
  if (c.kind == QLatin1String("icon")) {
    // The label starts empty and the template's text is not applied; its picture has to be set
    // afterwards.
    auto* label = new QLabel(parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
  }
  // Static text: one line as the template gives it; an ampersand is shown as it stands.
  auto* label = new QLabel(parent);
  // QLabel's default format would render text that looks like HTML as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(c.text);
  label->setAlignment(alignmentOf(c.align));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

std::optional<DialogTemplate> loadDialogTemplate(int id) {
  const auto json = loadJson(QStringLiteral(":/orbitrack/dialog%1.json").arg(id));
  if (!json) return std::nullopt;
  const QJsonObject& o = *json;
  const QJsonArray size = o.value(QLatin1String("size")).toArray();
  // A missing or mistyped "size" reads as an empty array and is refused here too.
  if (size.size() != 2) return std::nullopt;

  DialogTemplate t;
  t.id = o.value(QLatin1String("id")).toInt();
  t.size = QSize(size.at(0).toInt(), size.at(1).toInt());
  const QJsonObject font = o.value(QLatin1String("font")).toObject();
  t.fontFace = font.value(QLatin1String("face")).toString();
  t.fontPointSize = font.value(QLatin1String("pointSize")).toInt(9);
  t.caption = o.value(QLatin1String("caption")).toString();
  for (const QJsonValue& v : o.value(QLatin1String("controls")).toArray()) {
    const QJsonObject c = v.toObject();
    const QJsonArray r = c.value(QLatin1String("rect")).toArray();
    // One malformed rectangle rejects the whole template, while other missing fields just take
    // their defaults.
    if (r.size() != 4) return std::nullopt;
    TemplateControl control;
    control.id = c.value(QLatin1String("id")).toInt(-1);
    control.name = c.value(QLatin1String("name")).toString();
    control.kind = c.value(QLatin1String("kind")).toString();
    control.rect = QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt());
    control.text = c.value(QLatin1String("text")).toString();
    control.align = c.value(QLatin1String("align")).toString();
    control.visible = c.value(QLatin1String("visible")).toBool(true);
    control.tabStop = c.value(QLatin1String("tabStop")).toBool(false);
    t.controls.push_back(control);
  }
  return t;
}

// Parses the whole table again on each call. Keys are the ids in decimal, so id 102 looks up
// "102".
QString loadResourceString(int id) {
  const auto json = loadJson(QStringLiteral(":/orbitrack/strings.json"));
  if (!json) return {};
  return json->value(QString::number(id)).toString();
}

QFont templateFont(const QString& face, int pointSize) {
  QFont font(face == QLatin1String("MS Shell Dlg") ? QStringLiteral("Sans Serif") : face, pointSize);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

int DialogUnits::toPixelsX(int units) const { return mulDiv(units, baseX, 4); }
int DialogUnits::toPixelsY(int units) const { return mulDiv(units, baseY, 8); }

// With baseX 6, x 3 and width 3 give left 5 (from 4.5) and right 9, so a width of 4. Converting
// the width alone would give 5 and overlap a neighbour starting at unit 6, pixel 9.
QRect DialogUnits::toPixels(const QRect& units) const {
  const int left = toPixelsX(units.x());
  const int top = toPixelsY(units.y());
  const int right = toPixelsX(units.x() + units.width());
  const int bottom = toPixelsY(units.y() + units.height());
  return QRect(left, top, right - left, bottom - top);
}

QSize DialogUnits::toPixels(const QSize& units) const {
  return QSize(toPixelsX(units.width()), toPixelsY(units.height()));
}

// The lower bound of one pixel keeps a font with zero metrics from collapsing every control to
// nothing.
DialogUnits dialogUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  return DialogUnits{std::max(1, metrics.averageCharWidth()), std::max(1, metrics.height())};
}

QIcon programIcon() {
  // Needed here because the icon files are not read through loadJson; this may be the first use of
  // the resources.
  ensureResources();
  QIcon icon;
  for (int size : {64, 96, 128, 192, 256}) {
    icon.addFile(QStringLiteral(":/orbitrack/icon-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

PictureFrame::PictureFrame(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void PictureFrame::setPicture(const QPixmap& picture) {
  picture_ = picture;
  update();
}

void PictureFrame::paintEvent(QPaintEvent*) {
  // Until a picture is set, nothing is painted and the parent shows through.
  if (picture_.isNull()) return;
  QPainter painter(this);
  // No smoothing: the picture is shrunk by dropping rows and columns.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawPixmap(rect(), picture_);
}

// The parent owns the widgets; the map only points to them. Call this before the parent is shown,
// since Qt leaves children added to a visible parent hidden until they are shown themselves.
std::map<int, QWidget*> buildTemplateControls(QWidget* parent, const DialogTemplate& dialog, const DialogUnits& units) {
  std::map<int, QWidget*> byId;
  for (const TemplateControl& c : dialog.controls) {
    QWidget* w = createControl(parent, c);
    w->setObjectName(c.name);
    w->setGeometry(units.toPixels(c.rect));
    w->setFocusPolicy(c.tabStop ? Qt::StrongFocus : Qt::NoFocus);
    // A hidden control stays hidden when the window is shown.
    if (!c.visible) w->hide();
    // If two controls share an id, both exist but the map keeps the later one.
    if (c.id != -1) byId[c.id] = w;
  }
  return byId;
}

}  // namespace orbitrack
