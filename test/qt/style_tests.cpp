// The network styles (names, title texts, the recoloured program icon) and
// the platform styles (their table and the recolouring to the palette).
#include "guitest.h"

#include <qt/networkstyle.h>
#include <qt/platformstyle.h>

#include <QPalette>
#include <QResource>

#include <gtest/gtest.h>

#include <memory>

// Outside any namespace, as the macro declares the resource's functions.
// The compiled-in resources go, so that the 2x2 test icon takes the
// program icon's name.
static void UseTestIcon()
{
    Q_CLEANUP_RESOURCE(veltrix);
    ASSERT_TRUE(QResource::registerResource(VELTRIX_QT_TEST_ICON));
}

namespace {

QColor Hsl(int h, int s, int l, int a = 255) { return QColor::fromHsl(h, s, l, a); }

TEST(NetworkStyleTests, NamesAndTitles)
{
    guitest::App();
    struct Case {
        ChainType chain;
        const char* name;
        const char* title;
    };
    const Case cases[]{
        {ChainType::MAIN, "Veltrix-Qt", ""},
        {ChainType::TESTNET, "Veltrix-Qt-testnet", "[test]"},
        {ChainType::TESTNET4, "Veltrix-Qt-testnet4", "[testnet4]"},
        {ChainType::SIGNET, "Veltrix-Qt-signet", "[signet]"},
        {ChainType::REGTEST, "Veltrix-Qt-regtest", "[regtest]"},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::instantiate(c.chain)};
        ASSERT_NE(style, nullptr) << c.name;
        EXPECT_EQ(style->getAppName(), c.name);
        EXPECT_EQ(style->getTitleAddText(), c.title);
        EXPECT_FALSE(style->getAppIcon().isNull()) << c.name;
        EXPECT_EQ(style->getTrayAndWindowIcon().availableSizes(), QList<QSize>{QSize(256, 256)}) << c.name;
    }
}

TEST(NetworkStyleTests, RecoloursTheIconByNetwork)
{
    guitest::App();
    // The 2x2 icon: red, grey, a pixel of saturation 21, transparent blue.
    UseTestIcon();
    const QImage original{":/icons/veltrix"};
    ASSERT_EQ(original.size(), QSize(2, 2)) << "the test icon must shadow the program's";
    const auto pixels{[](ChainType chain) {
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::instantiate(chain)};
        const QImage img{style->getAppIcon().pixmap(QSize{2, 2}).toImage().convertToFormat(QImage::Format_ARGB32)};
        return std::array<QColor, 4>{img.pixelColor(0, 0), img.pixelColor(1, 0), img.pixelColor(0, 1),
                                     img.pixelColor(1, 1)};
    }};
    int h, s, l;
    QColor{130, 110, 110}.getHsl(&h, &s, &l);
    ASSERT_TRUE(s > 15 && s <= 30) << s;

    // Regtest: hue +160, saturation -30 where it is above 30.
    const auto regtest{pixels(ChainType::REGTEST)};
    EXPECT_EQ(regtest[0].rgba(), Hsl(160, 225, 128).rgba());
    EXPECT_EQ(regtest[1].rgba(), QColor(128, 128, 128).rgba()); // grey has no hue to shift
    EXPECT_EQ(regtest[2].rgba(), Hsl(h + 160, s, l).rgba());    // not above the reduction: kept
    EXPECT_EQ(regtest[3].alpha(), 0);
    // Signet: +35 and -15, which the third pixel is above.
    const auto signet{pixels(ChainType::SIGNET)};
    EXPECT_EQ(signet[0].rgba(), Hsl(35, 240, 128).rgba());
    EXPECT_EQ(signet[2].rgba(), Hsl(h + 35, s - 15, l).rgba());
    // The main network keeps the icon's colours.
    const auto main{pixels(ChainType::MAIN)};
    EXPECT_EQ(main[0], QColor(255, 0, 0));
    EXPECT_EQ(main[2], QColor(130, 110, 110));
    EXPECT_EQ(main[3].alpha(), 0);
    EXPECT_EQ(pixels(ChainType::TESTNET), pixels(ChainType::TESTNET4));
}

// The program icon (edges half transparent, long runs of one value) against
// the conversion done plainly, pixel by pixel through pixel() and setPixel().
TEST(NetworkStyleTests, TheProgramIconIsRecolouredPixelByPixel)
{
    guitest::App();
    QImage expected{QPixmap{":/icons/veltrix"}.toImage()};
    ASSERT_EQ(expected.format(), QImage::Format_ARGB32_Premultiplied);
    int translucent{0};
    for (int y{0}; y < expected.height(); ++y) {
        for (int x{0}; x < expected.width(); ++x) {
            const QRgb v{expected.pixel(x, y)};
            if (qAlpha(v) != 0 && qAlpha(v) != 255) ++translucent;
            int h, s, l, a;
            QColor{v}.getHsl(&h, &s, &l, &a);
            QColor c;
            c.setHsl(h + 160, s > 30 ? s - 30 : s, l, qAlpha(v));
            expected.setPixel(x, y, c.rgba());
        }
    }
    ASSERT_GT(translucent, 0);
    const std::unique_ptr<const NetworkStyle> style{NetworkStyle::instantiate(ChainType::REGTEST)};
    const QImage got{style->getAppIcon().pixmap(expected.size()).toImage()};
    EXPECT_EQ(got.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
}

TEST(PlatformStyleTests, TableAndExactIds)
{
    guitest::App();
    struct Case {
        const char* id;
        bool images_on_buttons;
        bool extra_spacing;
        bool colorizes;
    };
    const Case cases[]{{"macosx", false, true, true}, {"windows", true, false, false}, {"other", true, false, true}};
    for (const Case& c : cases) {
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate(c.id)};
        ASSERT_NE(style, nullptr) << c.id;
        EXPECT_EQ(style->getName(), c.id);
        EXPECT_EQ(style->getImagesOnButtons(), c.images_on_buttons) << c.id;
        EXPECT_EQ(style->getUseExtraSpacing(), c.extra_spacing) << c.id;
        EXPECT_EQ(style->SingleColor() != QColor(0, 0, 0), c.colorizes) << c.id;
    }
    for (const char* id : {"Windows", "nosuch", ""}) {
        EXPECT_EQ(std::unique_ptr<const PlatformStyle>{PlatformStyle::instantiate(id)}, nullptr) << id;
    }
}

TEST(PlatformStyleTests, SingleColorFollowsThePalette)
{
    QApplication& app{guitest::App()};
    const std::unique_ptr<const PlatformStyle> other{PlatformStyle::instantiate("other")};
    const std::unique_ptr<const PlatformStyle> windows{PlatformStyle::instantiate("windows")};
    struct Case {
        QColor window_text, highlight, highlighted_text, expected;
    };
    const Case cases[]{
        // Light palette: dark text, so the dark highlight is closer.
        {QColor(0, 0, 0), QColor(0, 0, 128), QColor(255, 255, 255), QColor(0, 0, 128)},
        // Dark palette: light text, the light highlighted text is closer.
        {QColor(230, 230, 230), QColor(0, 0, 128), QColor(250, 250, 250), QColor(250, 250, 250)},
        // A tie goes to the highlighted text.
        {QColor(128, 128, 128), Hsl(0, 0, 100), Hsl(0, 0, 156), Hsl(0, 0, 156)},
    };
    for (const Case& c : cases) {
        QPalette palette{app.palette()};
        palette.setColor(QPalette::WindowText, c.window_text);
        palette.setColor(QPalette::Highlight, c.highlight);
        palette.setColor(QPalette::HighlightedText, c.highlighted_text);
        app.setPalette(palette);
        EXPECT_EQ(other->SingleColor(), c.expected) << c.expected.name().toStdString();
        EXPECT_EQ(windows->SingleColor(), QColor(0, 0, 0));
        EXPECT_EQ(other->TextColor(), c.window_text);
    }
}

TEST(PlatformStyleTests, RecolouringKeepsTheShape)
{
    QApplication& app{guitest::App()};
    UseTestIcon();
    QPalette palette{app.palette()};
    palette.setColor(QPalette::WindowText, QColor(10, 200, 30));
    palette.setColor(QPalette::Highlight, QColor(20, 190, 40));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    app.setPalette(palette);
    const std::unique_ptr<const PlatformStyle> other{PlatformStyle::instantiate("other")};
    const std::unique_ptr<const PlatformStyle> windows{PlatformStyle::instantiate("windows")};

    const QImage img{other->SingleColorImage(":/icons/veltrix")};
    ASSERT_EQ(img.format(), QImage::Format_ARGB32);
    EXPECT_EQ(img.pixelColor(0, 0), QColor(20, 190, 40));
    EXPECT_EQ(img.pixelColor(1, 0), QColor(20, 190, 40));
    EXPECT_EQ(qAlpha(img.pixel(1, 1)), 0);
    // Without recolouring the file's own pixels.
    EXPECT_EQ(windows->SingleColorImage(":/icons/veltrix").pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(windows->SingleColorIcon(":/icons/veltrix").pixmap(QSize{2, 2}).toImage().pixelColor(0, 0),
              QColor(255, 0, 0));
    // TextColorIcon recolours whatever the style says; half alpha is kept.
    QImage half{1, 1, QImage::Format_ARGB32};
    half.setPixel(0, 0, qRgba(200, 0, 0, 128));
    const QIcon text_icon{windows->TextColorIcon(QIcon{QPixmap::fromImage(half)})};
    const QImage out{text_icon.pixmap(QSize{1, 1}).toImage().convertToFormat(QImage::Format_ARGB32)};
    // (The pixmap stores premultiplied alpha: a channel may round by one.)
    EXPECT_NEAR(qRed(out.pixel(0, 0)), 10, 1);
    EXPECT_NEAR(qGreen(out.pixel(0, 0)), 200, 1);
    EXPECT_EQ(qAlpha(out.pixel(0, 0)), 128);
    // A file that cannot be read: a null image.
    EXPECT_TRUE(other->SingleColorImage(":/icons/nosuch").isNull());
}

} // namespace
