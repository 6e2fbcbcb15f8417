// Payment URIs from the command line and, later, from other instances. For
// now no local server is started and no instance is ever reached: the
// command line's URIs are collected, and the hand-over answers false.
#ifndef VELTRIX_QT_PAYMENTSERVER_H
#define VELTRIX_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QObject>
#include <QString>
#include <QStringList>

class OptionsModel;

class PaymentServer : public QObject
{
    Q_OBJECT

public:
    // Collects every argument that is a payment URI ("vtr:", any case).
    static void ipcParseCommandLine(int argc, char* argv[]);
    // True when a running instance took the saved URIs.
    static bool ipcSendCommandLine();
    static const QStringList& savedPaymentRequests();

    explicit PaymentServer(QObject* parent, bool startLocalServer = true);

    void setOptionsModel(OptionsModel* options_model) { optionsModel = options_model; }
    OptionsModel* getOptionsModel() const { return optionsModel; }

public Q_SLOTS:
    void uiReady();
    void handleURIOrFile(const QString& s);

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient);
    void message(const QString& title, const QString& message, unsigned int style);

private:
    OptionsModel* optionsModel{nullptr};
};

#endif // VELTRIX_QT_PAYMENTSERVER_H
