/*
 * Looks up a platform's presentation choices in a fixed table and recolours images and icons to
 * match the palette. The icon and image getters take their colour from SingleColor() or
 * TextColor() and pass the pixels to the two helpers, which replace the colour and keep the
 * transparency. A style that does not colorize hands its images back as they came, except in
 * TextColorIcon().
 */
#include <qt/platformstyle.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include <cstdlib>

namespace {

struct PlatformStyleRow {
    const char* platformId;
    bool imagesOnButtons;
    bool colorizeIcons;
    bool useExtraSpacing;
};

constexpr PlatformStyleRow PLATFORM_STYLES[]{
    {"macosx", false, true, true},
    {"windows", true, false, false},
    {"other", true, true, false},
};

// Every pixel takes the colour; its alpha stays, so the shape remains.
void ColorizeImage(QImage& img, const QColor& color)
{
    // With 32-bit pixels setPixel() takes a colour with alpha; in an indexed format it would take
    // a palette position.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int x{img.width() - 1}; x >= 0; --x) {
        for (int y{img.height() - 1}; y >= 0; --y) {
            const QRgb rgb{img.pixel(x, y)};
            img.setPixel(x, y, qRgba(color.red(), color.green(), color.blue(), qAlpha(rgb)));
        }
    }
}

// Each size is recoloured on its own, so none is scaled from another. An icon that reports no
// sizes comes back empty.
QIcon ColorizeIcon(const QIcon& ico, const QColor& color)
{
    QIcon new_ico;
    for (const QSize& sz : ico.availableSizes()) {
        QImage img{ico.pixmap(sz).toImage()};
        ColorizeImage(img, color);
        new_ico.addPixmap(QPixmap::fromImage(img));
    }
    return new_ico;
}

} // namespace

PlatformStyle::PlatformStyle(const QString& _name, bool _imagesOnButtons, bool _colorizeIcons, bool _useExtraSpacing)
    : name{_name}, imagesOnButtons{_imagesOnButtons}, colorizeIcons{_colorizeIcons}, useExtraSpacing{_useExtraSpacing}
{
}

QColor PlatformStyle::SingleColor() const
{
    if (!colorizeIcons) return QColor{0, 0, 0};
    const QPalette palette{QApplication::palette()};
    const QColor highlight{palette.color(QPalette::Highlight)};
    const QColor highlighted_text{palette.color(QPalette::HighlightedText)};
    const int text_lightness{palette.color(QPalette::WindowText).lightness()};
    // With text lightness 0, highlight 120 and highlighted text 255, the distances are 120 and
    // 255, so the highlight wins. A tie goes to the highlighted text.
    if (std::abs(highlight.lightness() - text_lightness) < std::abs(highlighted_text.lightness() - text_lightness)) {
        return highlight;
    }
    return highlighted_text;
}

QColor PlatformStyle::TextColor() const { return QApplication::palette().color(QPalette::WindowText); }

QImage PlatformStyle::SingleColorImage(const QString& filename) const
{
    QImage img{filename};
    if (!colorizeIcons) return img;
    // A file that cannot be loaded gives a null image, which has no pixels to visit and stays
    // null.
    ColorizeImage(img, SingleColor());
    return img;
}

QIcon PlatformStyle::SingleColorIcon(const QString& filename) const
{
    if (!colorizeIcons) return QIcon{filename};
    return QIcon{QPixmap::fromImage(SingleColorImage(filename))};
}

QIcon PlatformStyle::SingleColorIcon(const QIcon& icon) const
{
    if (!colorizeIcons) return icon;
    return ColorizeIcon(icon, SingleColor());
}

QIcon PlatformStyle::TextColorIcon(const QIcon& icon) const { return ColorizeIcon(icon, TextColor()); }

// Each match allocates a new object.
const PlatformStyle* PlatformStyle::instantiate(const QString& platformId)
{
    for (const PlatformStyleRow& row : PLATFORM_STYLES) {
        if (platformId == row.platformId) {
            return new PlatformStyle{row.platformId, row.imagesOnButtons, row.colorizeIcons, row.useExtraSpacing};
        }
    }
    return nullptr;
}
