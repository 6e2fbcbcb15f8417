/*
 * Builds the look of a network from a fixed table: instantiate finds the network's row and hands
 * its values to the constructor, which recolours the built-in icon and derives both the
 * application icon and the tray and window icon from one pixmap. A row of zeros keeps the icon's
 * own colours.
 */
#include <qt/networkstyle.h>

#include <tinyformat.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include <string>

namespace {

struct NetworkStyleRow {
    ChainType network;
    const char* app_name;
    int hue_shift;
    int saturation_reduction;
};

constexpr NetworkStyleRow NETWORK_STYLES[]{
    {ChainType::MAIN, "Veltrix-Qt", 0, 0},
    {ChainType::TESTNET, "Veltrix-Qt-testnet", 70, 30},
    {ChainType::TESTNET4, "Veltrix-Qt-testnet4", 70, 30},
    {ChainType::SIGNET, "Veltrix-Qt-signet", 35, 15},
    {ChainType::REGTEST, "Veltrix-Qt-regtest", 160, 30},
};

} // namespace

NetworkStyle::NetworkStyle(const QString& app_name, int icon_color_hue_shift, int icon_color_saturation_reduction,
                           const char* title_add_text)
    : appName{app_name}, titleAddText{QCoreApplication::translate("SplashScreen", title_add_text)}
{
    QPixmap pixmap{":/icons/veltrix"};
    // toImage gives a separate image, so the recoloured pixels reach the pixmap only through
    // convertFromImage at the end of this block.
    if (icon_color_hue_shift != 0 && icon_color_saturation_reduction != 0) {
        QImage img{pixmap.toImage()};
        // A pixel's new colour depends on its value alone, and the icon's
        // pixels come in runs of one value: convert each run once.
        QRgb last_in{0}, last_out{0};
        // Makes the first pixel convert even when its value equals the initial last_in of 0.
        bool converted{false};
        const auto recolour{[&](QRgb v) {
            if (!converted || v != last_in) {
                int h, s, l, a;
                QColor{v}.getHsl(&h, &s, &l, &a);
                // QColor takes the hue modulo 360: with a shift of 70, hue 300 becomes 370, which
                // counts as 10. A grey reports hue -1 and saturation 0; its saturation stays 0, so
                // it remains grey.
                h += icon_color_hue_shift;
                // With a reduction of 30, saturation 200 becomes 170, while 30 or 20 stays as it
                // is; the result never falls below 1 through the subtraction.
                if (s > icon_color_saturation_reduction) s -= icon_color_saturation_reduction;
                QColor c;
                // A QColor built from a QRgb ignores the alpha, so it is taken from v.
                c.setHsl(h, s, l, qAlpha(v));
                last_in = v;
                last_out = c.rgba();
                converted = true;
            }
            return last_out;
        }};
        // In these formats pixel() and setPixel() read and write the 32-bit
        // words as they are, so the lines can be walked directly.
        const bool words{img.format() == QImage::Format_ARGB32 ||
                         img.format() == QImage::Format_ARGB32_Premultiplied};
        for (int y{0}; y < img.height(); ++y) {
            if (words) {
                auto* line{reinterpret_cast<QRgb*>(img.scanLine(y))};
                for (int x{0}; x < img.width(); ++x) line[x] = recolour(line[x]);
            } else {
                for (int x{0}; x < img.width(); ++x) img.setPixel(x, y, recolour(img.pixel(x, y)));
            }
        }
        pixmap.convertFromImage(img);
    }
    appIcon = QIcon{pixmap};
    trayAndWindowIcon = QIcon{pixmap.scaled(QSize{256, 256}, Qt::IgnoreAspectRatio, Qt::FastTransformation)};
}

const NetworkStyle* NetworkStyle::instantiate(ChainType network)
{
    const std::string title_add_text{network == ChainType::MAIN ? "" : tinyformat::format("[%s]", ChainTypeToString(network))};
    for (const NetworkStyleRow& row : NETWORK_STYLES) {
        if (row.network == network) {
            return new NetworkStyle{QString::fromUtf8(row.app_name), row.hue_shift, row.saturation_reduction,
                                    title_add_text.c_str()};
        }
    }
    return nullptr;
}
