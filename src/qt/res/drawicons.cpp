// Build-time tool: paints every image the GUI loads from its resources and
// writes them, with the resource list veltrix.qrc, into the output
// directory. Icons are black shapes on a transparent ground (the platform
// style recolours them); the program icon has colours, because the network
// styles shift its hue. Usage: drawicons OUTDIR FONT FONT_LICENCE
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Side of each icon and spinner image in pixels. The shapes below use literal coordinates on this
// 64 by 64 grid, centre at 32, so changing the constant alone would crop them or leave them in a
// corner.
constexpr int kSize{64};

// name becomes both the PNG's file name and the alias in the resource list, so it has to be
// unique. draw gets a fresh painter on a clear image and may leave pen, brush or transform
// changed.
struct Icon {
    QString name;
    std::function<void(QPainter&)> draw;
};

QPen Stroke(qreal width) { return QPen{Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin}; }

void Bars(QPainter& p, int lit)
{
    for (int i{0}; i < 4; ++i) {
        // The bars stand on a common base line at y 50: bar 0 starts at x 6 and spans y 40 to 50,
        // bar 3 starts at x 48 and spans y 10 to 50.
        const QRectF bar{6.0 + i * 14, 50.0 - (i + 1) * 10, 10, (i + 1) * 10.0};
        if (i < lit) {
            p.fillRect(bar, Qt::black);
        } else {
            p.setPen(Stroke(2));
            p.setBrush(Qt::NoBrush);
            // The 2 pixel pen is centred on the outline, so drawing 1 pixel inside gives an unlit
            // bar the same outer size as a filled one.
            p.drawRect(bar.adjusted(1, 1, -1, -1));
        }
    }
}

void Padlock(QPainter& p, bool closed)
{
    p.setPen(Stroke(5));
    p.setBrush(Qt::NoBrush);
    // Closed, the legs stand at x 18 and 46 and both meet the body. Open, the shackle moves 12 to
    // the right: its left leg at 30 ends at y 26, above the body's top at 30, and its right leg at
    // 58 is beyond the body's edge at 52.
    const QRectF shackle{closed ? 18.0 : 30.0, 8, 28, 32};
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
    // this is the upper half. It ends at y 24, the middle of the rectangle, where the legs begin.
    p.drawArc(shackle, 0, 180 * 16);
    p.drawLine(QPointF{shackle.left(), 24}, QPointF{shackle.left(), closed ? 30.0 : 26.0});
    p.drawLine(QPointF{shackle.right(), 24}, QPointF{shackle.right(), 30});
    p.fillRect(QRectF{12, 30, 40, 28}, Qt::black);
}

// Draws a right-pointing arrow around the image centre and turns it clockwise by angle in degrees:
// -45 points up and right, 90 straight down, 135 down and left. No corner lies more than 24 from
// the centre, so every angle fits.
void Arrow(QPainter& p, qreal angle)
{
    p.translate(32, 32);
    p.rotate(angle);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPolygon(QPolygonF{{QPointF{-22, -6}, QPointF{4, -6}, QPointF{4, -18}, QPointF{24, 0},
                             QPointF{4, 18}, QPointF{4, 6}, QPointF{-22, 6}}});
}

void Tree(QPainter& p, bool enabled)
{
    p.setPen(Stroke(4));
    p.drawLine(32, 12, 32, 30);
    p.drawLine(14, 30, 50, 30);
    p.drawLine(14, 30, 14, 44);
    p.drawLine(50, 30, 50, 44);
    p.setBrush(Qt::black);
    for (const QPointF c : {QPointF{32, 10}, QPointF{14, 48}, QPointF{50, 48}}) p.drawEllipse(c, 6, 6);
    if (!enabled) {
        p.setPen(Stroke(5));
        p.drawLine(8, 56, 56, 8);
    }
}

std::vector<Icon> Icons()
{
    std::vector<Icon> icons{
        {"overview", [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawPolygon(QPolygonF{{QPointF{32, 6}, QPointF{58, 30}, QPointF{50, 30}, QPointF{50, 58},
                                      QPointF{38, 58}, QPointF{38, 42}, QPointF{26, 42}, QPointF{26, 58},
                                      QPointF{14, 58}, QPointF{14, 30}, QPointF{6, 30}}});
         }},
        {"send", [](QPainter& p) { Arrow(p, -45); }},
        {"receiving_addresses", [](QPainter& p) { Arrow(p, 135); }},
        {"history", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawEllipse(QPointF{32, 32}, 24, 24);
             p.drawLine(32, 32, 32, 16);
             p.drawLine(32, 32, 44, 38);
         }},
        {"network_disabled", [](QPainter& p) {
             Bars(p, 0);
             p.setPen(Stroke(5));
             p.drawLine(8, 8, 56, 56);
         }},
        {"synced", [](QPainter& p) {
             p.setPen(Stroke(8));
             p.drawPolyline(QPolygonF{{QPointF{10, 34}, QPointF{26, 50}, QPointF{54, 14}}});
         }},
        {"proxy", [](QPainter& p) {
             p.setPen(Stroke(4));
             // The brush is set only after the two end circles, which keeps them hollow; the line
             // runs from 18 to 46, just between their edges (12 + 6 and 52 - 6).
             p.drawEllipse(QPointF{12, 32}, 6, 6);
             p.drawEllipse(QPointF{52, 32}, 6, 6);
             p.drawLine(18, 32, 46, 32);
             p.setBrush(Qt::black);
             p.drawRect(QRectF{24, 22, 16, 20});
         }},
        {"lock_closed", [](QPainter& p) { Padlock(p, true); }},
        {"lock_open", [](QPainter& p) { Padlock(p, false); }},
        {"eye", [](QPainter& p) {
             QPainterPath eye;
             eye.moveTo(4, 32);
             // A quadratic curve gets halfway to its control point: with the ends at y 32 and the
             // control at y 2, the upper lid peaks at y 17, and the lower one mirrors it at 47.
             eye.quadTo(32, 2, 60, 32);
             eye.quadTo(32, 62, 4, 32);
             p.setPen(Stroke(4));
             p.drawPath(eye);
             p.setBrush(Qt::black);
             p.drawEllipse(QPointF{32, 32}, 9, 9);
         }},
        {"hd_enabled", [](QPainter& p) { Tree(p, true); }},
        {"hd_disabled", [](QPainter& p) { Tree(p, false); }},
        {"warning", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawPolygon(QPolygonF{{QPointF{32, 6}, QPointF{60, 56}, QPointF{4, 56}}});
             p.drawLine(32, 22, 32, 40);
             // A point drawn with a round pen is a dot as wide as the pen, here 5 pixels.
             p.drawPoint(32, 48);
         }},
        // The message dialog's copy and sign buttons: two sheets, a pen.
        {"editcopy", [](QPainter& p) {
             p.setPen(Stroke(4));
             p.setBrush(Qt::NoBrush);
             p.drawRect(QRectF{8, 6, 30, 38});
             p.setBrush(Qt::black);
             p.drawRect(QRectF{24, 20, 32, 40});
         }},
        {"edit", [](QPainter& p) {
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawPolygon(QPolygonF{{QPointF{42, 8}, QPointF{56, 22}, QPointF{20, 58}, QPointF{6, 58},
                                      QPointF{6, 44}}});
         }},
        // The console's row kinds, its prompt and its buttons.
        {"tx_input", [](QPainter& p) { Arrow(p, 90); }},
        {"tx_output", [](QPainter& p) { Arrow(p, -90); }},
        {"tx_inout", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawLine(8, 24, 56, 24);
             p.drawLine(8, 40, 56, 40);
         }},
        {"prompticon", [](QPainter& p) {
             p.setPen(Stroke(7));
             p.drawPolyline(QPolygonF{{QPointF{18, 12}, QPointF{44, 32}, QPointF{18, 52}}});
         }},
        {"fontbigger", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawPolyline(QPolygonF{{QPointF{4, 58}, QPointF{22, 8}, QPointF{40, 58}}});
             p.drawLine(11, 40, 33, 40);
             p.drawLine(44, 20, 60, 20);
             p.drawLine(52, 12, 52, 28);
         }},
        {"fontsmaller", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawPolyline(QPolygonF{{QPointF{8, 58}, QPointF{22, 22}, QPointF{36, 58}}});
             p.drawLine(13, 44, 31, 44);
             p.drawLine(44, 20, 60, 20);
         }},
        {"remove", [](QPainter& p) {
             p.setPen(Stroke(7));
             p.drawLine(14, 14, 50, 50);
             p.drawLine(50, 14, 14, 50);
         }},
        {"export", [](QPainter& p) {
             p.setPen(Stroke(5));
             p.drawPolyline(QPolygonF{{QPointF{10, 30}, QPointF{10, 56}, QPointF{54, 56}, QPointF{54, 30}}});
             p.drawLine(32, 8, 32, 42);
             p.drawPolyline(QPolygonF{{QPointF{20, 20}, QPointF{32, 8}, QPointF{44, 20}}});
         }},
        {"address-book", [](QPainter& p) {
             p.setPen(Stroke(4));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF{14, 6, 38, 52}, 4, 4);
             p.fillRect(QRectF{14, 6, 8, 52}, Qt::black);
             for (const qreal y : {20.0, 32.0, 44.0}) p.drawLine(QPointF{28, y}, QPointF{44, y});
         }},
        {"editpaste", [](QPainter& p) {
             p.setPen(Stroke(4));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF{10, 10, 36, 46}, 3, 3);
             p.fillRect(QRectF{20, 4, 16, 10}, Qt::black);
             // The sheet in front hides the board behind it.
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             // The cleared area is the front sheet's rectangle grown by 2 on each side, half the 4
             // pixel pen, so it ends exactly where the outline drawn below does.
             p.fillRect(QRectF{26, 24, 30, 36}, Qt::transparent);
             // Clear mode stays set until changed and would make the next rectangle erase instead
             // of paint.
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
             p.drawRect(QRectF{28, 26, 26, 32});
         }},
    };
    for (int lit{0}; lit <= 4; ++lit) {
        // lit is captured by value because the painters run after this loop has ended. The results
        // go from connect_0 with four outlines to connect_4 with four filled bars.
        icons.push_back({QString{"connect_%1"}.arg(lit), [lit](QPainter& p) { Bars(p, lit); }});
    }
    // A transaction's confirmations: a clock face filling by sixths.
    for (int sixths{0}; sixths <= 5; ++sixths) {
        icons.push_back({QString{"transaction_%1"}.arg(sixths), [sixths](QPainter& p) {
                             p.setPen(Stroke(4));
                             p.setBrush(Qt::NoBrush);
                             p.drawEllipse(QPointF{32, 32}, 26, 26);
                             p.setPen(Qt::NoPen);
                             p.setBrush(Qt::black);
                             // Starts at twelve o'clock, and the negative span runs clockwise: 2
                             // sixths give -1920 sixteenths of a degree, or 120 degrees, so the
                             // wedge ends at four o'clock. A radius of 22 leaves a gap of 2 to the
                             // rim, whose inner edge is at 24.
                             p.drawPie(QRectF{10, 10, 44, 44}, 90 * 16, -sixths * 60 * 16);
                         }});
    }
    icons.push_back({"transaction_confirmed", [](QPainter& p) {
                         p.setPen(Stroke(4));
                         p.drawEllipse(QPointF{32, 32}, 26, 26);
                         p.setPen(Stroke(7));
                         p.drawPolyline(QPolygonF{{QPointF{18, 33}, QPointF{28, 43}, QPointF{46, 21}}});
                     }});
    icons.push_back({"transaction_conflicted", [](QPainter& p) {
                         p.setPen(Stroke(5));
                         p.drawEllipse(QPointF{32, 32}, 26, 26);
                         p.drawLine(14, 50, 50, 14);
                     }});
    icons.push_back({"transaction_abandoned", [](QPainter& p) {
                         p.setPen(Stroke(5));
                         p.drawEllipse(QPointF{32, 32}, 26, 26);
                         p.drawLine(22, 22, 42, 42);
                         p.drawLine(42, 22, 22, 42);
                     }});
    icons.push_back({"tx_mined", [](QPainter& p) {
                         p.setPen(Stroke(6));
                         p.drawLine(16, 56, 44, 20);
                         QPainterPath head;
                         head.moveTo(20, 12);
                         head.quadTo(44, 6, 58, 30);
                         p.setPen(Stroke(7));
                         p.drawPath(head);
                     }});
    return icons;
}

// The program icon: a coloured disc with a white V; 256 pixels so that the
// tray and the about box can scale it down.
QImage ProgramIcon()
{
    QImage img{256, 256, QImage::Format_ARGB32};
    // A new QImage has undefined pixels, so the ground must be cleared before painting.
    img.fill(Qt::transparent);
    QPainter p{&img};
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient ground{QPointF{100, 90}, 160};
    ground.setColorAt(0, QColor{0xf7, 0xa8, 0x3a});
    ground.setColorAt(1, QColor{0xc8, 0x5a, 0x10});
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawEllipse(QRectF{8, 8, 240, 240});
    p.setPen(QPen{Qt::white, 26, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin});
    p.drawPolyline(QPolygonF{{QPointF{72, 72}, QPointF{128, 188}, QPointF{184, 72}}});
    return img;
}

// One frame of the 36-step spinner: twelve spokes, the leading one darkest.
QImage SpinnerFrame(int frame)
{
    QImage img{kSize, kSize, QImage::Format_ARGB32};
    img.fill(Qt::transparent);
    QPainter p{&img};
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(32, 32);
    // Each frame turns the wheel 10 degrees clockwise, so frame 35 stands at 350 and frame 0
    // follows without a jump.
    p.rotate(frame * 10.0);
    for (int spoke{0}; spoke < 12; ++spoke) {
        QColor c{Qt::black};
        // Opacity falls by a thirteenth per spoke, from 1 for spoke 0 to 2/13 for spoke 11, so the
        // last one still shows.
        c.setAlphaF(1.0 - spoke / 13.0);
        p.setPen(QPen{c, 6, Qt::SolidLine, Qt::RoundCap});
        p.drawLine(QPointF{0, -14}, QPointF{0, -26});
        // Later spokes go counter-clockwise, against the turning direction, so the fading ones
        // trail behind the dark one.
        p.rotate(-30);
    }
    return img;
}

bool Save(const QImage& img, const QString& path)
{
    if (img.save(path, "PNG")) return true;
    std::fprintf(stderr, "drawicons: cannot write %s\n", qPrintable(path));
    return false;
}

bool CopyOver(const QString& from, const QString& to)
{
    // QFile::copy does not overwrite, so an earlier run's file has to go first; the result is
    // ignored because on a first run there is nothing to remove.
    QFile::remove(to);
    if (QFile::copy(from, to)) return true;
    std::fprintf(stderr, "drawicons: cannot copy %s\n", qPrintable(from));
    return false;
}

} // namespace

// Returns 2 for a wrong argument count and 1 at the first failure, leaving what was already
// written. The resource list goes out last, so a run that fails on an image or a font does not get
// to write it.
int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: drawicons OUTDIR FONT FONT_LICENCE\n");
        return 2;
    }
    // Raster painting on images needs no application object, so no
    // platform plugin and no display.
    const QDir out{QString::fromLocal8Bit(argv[1])};
    // mkpath creates missing parents, OUTDIR included, and accepts existing directories, so the
    // tool can run again over old output.
    if (!out.mkpath("icons") || !out.mkpath("animation") || !out.mkpath("fonts")) return 1;

    QString qrc;
    QTextStream list{&qrc};
    // Paths in a resource list are relative to the list's own place, which is why veltrix.qrc is
    // written to OUTDIR itself. The aliases drop the extension, so the send icon is found as
    // :/icons/send.
    list << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/icons\">\n";
    list << "  <file alias=\"veltrix\">icons/veltrix.png</file>\n";
    if (!Save(ProgramIcon(), out.filePath("icons/veltrix.png"))) return 1;
    for (const Icon& icon : Icons()) {
        QImage img{kSize, kSize, QImage::Format_ARGB32};
        img.fill(Qt::transparent);
        {
            // The block ends the painter before Save reads the image.
            QPainter p{&img};
            p.setRenderHint(QPainter::Antialiasing);
            icon.draw(p);
        }
        if (!Save(img, out.filePath("icons/" + icon.name + ".png"))) return 1;
        list << "  <file alias=\"" << icon.name << "\">icons/" << icon.name << ".png</file>\n";
    }
    list << "</qresource>\n<qresource prefix=\"/animation\">\n";
    for (int frame{0}; frame < 36; ++frame) {
        // Padded to three digits: frame 7 becomes spinner-007.
        const QString name{QString{"spinner-%1"}.arg(frame, 3, 10, QChar{'0'})};
        if (!Save(SpinnerFrame(frame), out.filePath("animation/" + name + ".png"))) return 1;
        list << "  <file alias=\"" << name << "\">animation/" << name << ".png</file>\n";
    }
    list << "</qresource>\n<qresource prefix=\"/fonts\">\n";
    if (!CopyOver(QString::fromLocal8Bit(argv[2]), out.filePath("fonts/monospace.ttf"))) return 1;
    if (!CopyOver(QString::fromLocal8Bit(argv[3]), out.filePath("fonts/monospace-licence.txt"))) return 1;
    list << "  <file alias=\"monospace\">fonts/monospace.ttf</file>\n";
    list << "  <file alias=\"monospace-licence\">fonts/monospace-licence.txt</file>\n";
    list << "</qresource>\n</RCC>\n";
    list.flush();

    QFile file{out.filePath("veltrix.qrc")};
    // A short write counts as a failure too, hence the comparison with the full byte count.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(qrc.toUtf8()) != qrc.toUtf8().size()) {
        std::fprintf(stderr, "drawicons: cannot write veltrix.qrc\n");
        return 1;
    }
    return 0;
}
