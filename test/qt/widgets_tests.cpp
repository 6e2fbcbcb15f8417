// The small widgets and the two application-wide event filters: tooltips
// that wrap, label selections and focus, themed and clickable labels, the
// delegate's Escape and the plain-text copy.
#include "guitest.h"

#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QClipboard>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The filter is installed on the application, so it sees the ToolTipChange event that setToolTip
// sends before it returns. That is why the tooltip can be read back on the very next line, without
// turning the event loop.
TEST(SmallWidgetTests, LongPlainTooltipsBecomeRichText)
{
    QApplication& app{guitest::App()};
    GUIUtil::ToolTipToRichTextFilter filter{80};
    app.installEventFilter(&filter);
    QWidget w;
    const QString eighty(80, 'a');
    // 70 + 1 + 10 + 1 = 82 characters, past the limit of 80. The lone "<" must come out escaped,
    // and the line break must become a tag that keeps its newline.
    const QString long_with_break{QString(70, 'b') + "\n" + QString(10, 'c') + "<"};
    struct Case {
        QString tip;
        QString shown;
    };
    // The limit is inclusive: 80 characters stay as they are, while 81 are escaped and wrapped in
    // "<qt>". The last two rows are longer still but already rich text, so wrapping them again
    // would show their tags to the user.
    const Case cases[]{
        {eighty, eighty},
        {eighty + "<", "<qt>" + eighty + "&lt;</qt>"},
        {long_with_break, "<qt>" + QString(70, 'b') + "<br>\n" + QString(10, 'c') + "&lt;</qt>"},
        {"<qt>" + QString(90, 'x'), "<qt>" + QString(90, 'x')},
        {"<b>" + QString(90, 'y') + "</b>", "<b>" + QString(90, 'y') + "</b>"},
    };
    for (const Case& c : cases) {
        w.setToolTip(c.tip);
        EXPECT_EQ(w.toolTip(), c.shown) << c.tip.toStdString();
    }
    app.removeEventFilter(&filter);
}

TEST(SmallWidgetTests, LabelKeepsItsSelectionOnlyForAPopup)
{
    QApplication& app{guitest::App()};
    GUIUtil::LabelOutOfFocusEventFilter filter{&app};
    app.installEventFilter(&filter);
    QLabel label{"select me please"};
    label.setTextInteractionFlags(Qt::TextSelectableByMouse);
    label.show();
    // Selects the first six characters afresh before each event, so one call does not depend on
    // what the previous one left. The ASSERT leaves only this lambda, not the test.
    const auto focus_out{[&](Qt::FocusReason reason) {
        label.setSelection(0, 6);
        ASSERT_TRUE(label.hasSelectedText());
        QFocusEvent event{QEvent::FocusOut, reason};
        QApplication::sendEvent(&label, &event);
    }};
    focus_out(Qt::PopupFocusReason);
    EXPECT_EQ(label.selectedText(), "select");
    focus_out(Qt::MouseFocusReason);
    EXPECT_FALSE(label.hasSelectedText());
    // Dropping the selection must not cost the label its ability to be selected again.
    EXPECT_EQ(label.textInteractionFlags(), Qt::TextSelectableByMouse);
    app.removeEventFilter(&filter);
}

TEST(SmallWidgetTests, ThemedAndClickableLabelsAndProgressBar)
{
    QApplication& app{guitest::App()};
    InitGuiResources();
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    // WindowText and Highlight get the same colour, so the expected icon colour is the same
    // whichever of the two the style picks.
    const auto set_colours{[&](QColor highlight) {
        QPalette palette{app.palette()};
        palette.setColor(QPalette::WindowText, highlight);
        palette.setColor(QPalette::Highlight, highlight);
        palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        app.setPalette(palette);
    }};
    // Scans row by row for the first fully opaque pixel, because half-transparent edge pixels
    // would not give the exact colour. With none it returns 0, whose alpha of 0 cannot equal the
    // opaque colours expected below.
    const auto opaque_colour{[](const QLabel& l) {
        const QImage img{l.pixmap().toImage().convertToFormat(QImage::Format_ARGB32)};
        for (int y{0}; y < img.height(); ++y) {
            for (int x{0}; x < img.width(); ++x) {
                if (qAlpha(img.pixel(x, y)) == 255) return QColor{img.pixel(x, y)}.rgb();
            }
        }
        return QRgb{0};
    }};
    set_colours(QColor(200, 10, 10));
    GUIUtil::ClickableLabel label{style.get()};
    label.setThemedPixmap(":/icons/synced", 16, 16);
    EXPECT_EQ(label.pixmap().size(), QSize(16, 16));
    EXPECT_EQ(opaque_colour(label), QColor(200, 10, 10).rgb());
    // A palette change redraws the icon in the new colour.
    set_colours(QColor(10, 10, 200));
    QEvent change{QEvent::PaletteChange};
    QApplication::sendEvent(&label, &change);
    EXPECT_EQ(opaque_colour(label), QColor(10, 10, 200).rgb());

    label.resize(40, 20);
    QSignalSpy label_clicks{&label, &GUIUtil::ClickableLabel::clicked};
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(7, 5));
    ASSERT_EQ(label_clicks.size(), 1);
    EXPECT_EQ(label_clicks.at(0).at(0).toPoint(), QPoint(7, 5));

    GUIUtil::ClickableProgressBar bar;
    bar.resize(100, 20);
    QSignalSpy bar_clicks{&bar, &GUIUtil::ClickableProgressBar::clicked};
    // The bar is clicked with the right button, the label above with the left: both must report
    // the position of the click.
    QTest::mouseClick(&bar, Qt::RightButton, {}, QPoint(33, 9));
    ASSERT_EQ(bar_clicks.size(), 1);
    EXPECT_EQ(bar_clicks.at(0).at(0).toPoint(), QPoint(33, 9));
}

TEST(SmallWidgetTests, DelegateReportsEscapeAndTextEditCopiesPlainText)
{
    guitest::App();
    QObject watched;
    GUIUtil::ItemDelegate delegate{nullptr};
    QSignalSpy escapes{&delegate, &GUIUtil::ItemDelegate::keyEscapePressed};
    QKeyEvent escape{QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier};
    QKeyEvent enter{QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier};
    QKeyEvent escape_release{QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier};
    // The delegate acts here as an event filter on a plain object. Of the three events only the
    // press of Escape may count, so the expected total is 1.
    watched.installEventFilter(&delegate);
    for (QKeyEvent* e : {&escape, &enter, &escape_release}) QApplication::sendEvent(&watched, e);
    EXPECT_EQ(escapes.size(), 1);

    PlainCopyTextEdit edit;
    // The link's target must vanish from the copy, leaving just its visible text.
    edit.setHtml("<b>bold</b> and <a href=\"https://x.org\">link</a>");
    edit.selectAll();
    edit.copy();
    const QMimeData* copied{QApplication::clipboard()->mimeData()};
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->text(), "bold and link");
    EXPECT_FALSE(copied->hasHtml());
    EXPECT_EQ(copied->formats(), QStringList{"text/plain"});
}

} // namespace
