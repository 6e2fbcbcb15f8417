// The options dialog is not built yet; its tab numbers already name the
// page the main window asks for.
#ifndef VELTRIX_QT_OPTIONSDIALOG_H
#define VELTRIX_QT_OPTIONSDIALOG_H

class OptionsDialog
{
public:
    enum Tab {
        TAB_MAIN,
        TAB_NETWORK,
    };
};

#endif // VELTRIX_QT_OPTIONSDIALOG_H
