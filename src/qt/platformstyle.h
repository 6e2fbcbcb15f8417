// The presentation choices that differ between desktop platforms (images on
// buttons, recoloured icons, extra spacing) and the recolouring of icons to
// the palette. Made once by the application object from -uiplatform and
// passed to every window; immutable. The colours are read from the palette
// on every call, so a palette change shows with the next one. GUI thread.
#ifndef VELTRIX_QT_PLATFORMSTYLE_H
#define VELTRIX_QT_PLATFORMSTYLE_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

class PlatformStyle
{
public:
    // Exact, case-sensitive id ("macosx", "windows", "other"); else null.
    // The caller owns the result.
    static const PlatformStyle* instantiate(const QString& platformId);

    const QString& getName() const { return name; }
    bool getImagesOnButtons() const { return imagesOnButtons; }
    bool getUseExtraSpacing() const { return useExtraSpacing; }

    // Black without recolouring; else the highlight colour closer in
    // lightness to the window text.
    QColor SingleColor() const;
    QColor TextColor() const;
    QImage SingleColorImage(const QString& filename) const;
    QIcon SingleColorIcon(const QString& filename) const;
    QIcon SingleColorIcon(const QIcon& icon) const;
    // Recoloured to the text colour even when the style does not recolour.
    QIcon TextColorIcon(const QIcon& icon) const;

private:
    PlatformStyle(const QString& name, bool imagesOnButtons, bool colorizeIcons, bool useExtraSpacing);

    QString name;
    bool imagesOnButtons;
    bool colorizeIcons;
    bool useExtraSpacing;
};

#endif // VELTRIX_QT_PLATFORMSTYLE_H
