// What makes the networks look different: the application name (which also
// names the GUI's settings store), the icon's colour and the network text
// for window titles. Made once, after the network is selected; immutable.
#ifndef VELTRIX_QT_NETWORKSTYLE_H
#define VELTRIX_QT_NETWORKSTYLE_H

#include <util/chaintype.h>

#include <QIcon>
#include <QString>

class NetworkStyle
{
public:
    // Null for a network without a style. The caller owns the result.
    static const NetworkStyle* instantiate(ChainType network);

    const QString& getAppName() const { return appName; }
    const QIcon& getAppIcon() const { return appIcon; }
    const QIcon& getTrayAndWindowIcon() const { return trayAndWindowIcon; }
    const QString& getTitleAddText() const { return titleAddText; }

private:
    NetworkStyle(const QString& app_name, int icon_color_hue_shift, int icon_color_saturation_reduction,
                 const char* title_add_text);

    QString appName;
    QIcon appIcon;
    QIcon trayAndWindowIcon;
    QString titleAddText;
};

#endif // VELTRIX_QT_NETWORKSTYLE_H
