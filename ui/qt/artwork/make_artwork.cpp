// Draws the window's logo and the program icon into PNG files:
//   orbitrack-artwork <folder>
// writes logo.png (1140 x 245, 24 bits) and icon-64/96/128/192/256.png (32 bits) into <folder>,
// and logo.bmp, the same logo as the uncompressed 24-bit bitmap the Windows window's resources take.
// The pictures in resources/ were made with it; run it again after changing the drawing.
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <cstdio>

namespace {

const QColor kBrand(0, 111, 160);

// The word mark: a trackball ring followed by the maker's name, on white.
QImage drawLogo() {
  QImage image(1140, 245, QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Ring with the ball inside, left of the name.
  const QRectF ring(30, 32, 181, 181);
  p.setPen(QPen(kBrand, 22));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
  p.setPen(Qt::NoPen);
  p.setBrush(kBrand);
  p.drawEllipse(QRectF(80, 82, 81, 81));

  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(172);
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  p.setFont(font);
  p.setPen(kBrand);
  p.drawText(QRectF(250, 0, 880, 245), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("TOLVANE"));
  return image;
}

// The icon: a ball in a ring on a rounded tile; transparent outside the tile.
QImage drawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(kBrand);
  p.drawRoundedRect(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s), 0.18 * s, 0.18 * s);

  p.setPen(QPen(Qt::white, 0.07 * s));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(0.2 * s, 0.2 * s, 0.6 * s, 0.6 * s));

  QRadialGradient ball(QPointF(0.44 * s, 0.44 * s), 0.22 * s);
  ball.setColorAt(0.0, QColor(235, 246, 252));
  ball.setColorAt(1.0, QColor(150, 205, 232));
  p.setPen(Qt::NoPen);
  p.setBrush(ball);
  p.drawEllipse(QRectF(0.32 * s, 0.32 * s, 0.36 * s, 0.36 * s));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbitrack-artwork <folder>\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
  const QImage logo = drawLogo();
  bool ok = logo.save(folder + QStringLiteral("logo.png"));
  // Qt writes a picture without a palette as a 24-bit BMP, rows bottom up, no compression.
  ok = logo.save(folder + QStringLiteral("logo.bmp"), "BMP") && ok;
  for (int size : {64, 96, 128, 192, 256}) {
    ok = drawIcon(size).save(folder + QStringLiteral("icon-%1.png").arg(size)) && ok;
  }
  return ok ? 0 : 1;
}
