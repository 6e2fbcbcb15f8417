/*
 * Passes each call on a UIInterface method to a signal of the same name, to which any number of
 * listeners can connect. The interface object holds no state of its own: the signals live in one
 * lazily created structure that Signals() returns. Connecting and emitting both go through it, so
 * either may come first. InitError and InitWarning are built on the message box signal.
 */
#include <node/interface_ui.h>

#include <tinyformat.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

UIInterface g_ui_interface;

namespace {
// The two signals that ask for an answer name their combiner: all handlers run, and the value of
// the last one is the result, or no value if none is connected.
struct UIInterfaceSignals {
    boost::signals2::signal<UIInterface::ThreadSafeMessageBoxSig, boost::signals2::optional_last_value<bool>> ThreadSafeMessageBox;
    boost::signals2::signal<UIInterface::ThreadSafeQuestionSig, boost::signals2::optional_last_value<bool>> ThreadSafeQuestion;
    boost::signals2::signal<UIInterface::InitMessageSig> InitMessage;
    boost::signals2::signal<UIInterface::InitWalletSig> InitWallet;
    boost::signals2::signal<UIInterface::NotifyNumConnectionsChangedSig> NotifyNumConnectionsChanged;
    boost::signals2::signal<UIInterface::NotifyNetworkActiveChangedSig> NotifyNetworkActiveChanged;
    boost::signals2::signal<UIInterface::NotifyAlertChangedSig> NotifyAlertChanged;
    boost::signals2::signal<UIInterface::ShowProgressSig> ShowProgress;
    boost::signals2::signal<UIInterface::NotifyBlockTipSig> NotifyBlockTip;
    boost::signals2::signal<UIInterface::NotifyHeaderTipSig> NotifyHeaderTip;
    boost::signals2::signal<UIInterface::BannedListChangedSig> BannedListChanged;
};

UIInterfaceSignals& Signals()
{
    // Never destroyed: emitters may still run during static destruction.
    static auto* g_ui_signals = new UIInterfaceSignals;
    return *g_ui_signals;
}
} // namespace

// Defines the _connect method for one signal. The boost connection it returns does not disconnect
// when it is destroyed, so a listener that goes away must disconnect explicitly.
#define ADD_SIGNALS_IMPL_WRAPPER(signal_name)                                                          \
    boost::signals2::connection UIInterface::signal_name##_connect(std::function<signal_name##Sig> fn) \
    {                                                                                                  \
        return Signals().signal_name.connect(fn);                                                      \
    }

ADD_SIGNALS_IMPL_WRAPPER(ThreadSafeMessageBox);
ADD_SIGNALS_IMPL_WRAPPER(ThreadSafeQuestion);
ADD_SIGNALS_IMPL_WRAPPER(InitMessage);
ADD_SIGNALS_IMPL_WRAPPER(InitWallet);
ADD_SIGNALS_IMPL_WRAPPER(NotifyNumConnectionsChanged);
ADD_SIGNALS_IMPL_WRAPPER(NotifyNetworkActiveChanged);
ADD_SIGNALS_IMPL_WRAPPER(NotifyAlertChanged);
ADD_SIGNALS_IMPL_WRAPPER(ShowProgress);
ADD_SIGNALS_IMPL_WRAPPER(NotifyBlockTip);
ADD_SIGNALS_IMPL_WRAPPER(NotifyHeaderTip);
ADD_SIGNALS_IMPL_WRAPPER(BannedListChanged);

bool UIInterface::ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    // With no handler connected the answer is false, the same as a refusal.
    return Signals().ThreadSafeMessageBox(message, style).value_or(false);
}
bool UIInterface::ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                                     unsigned int style)
{
    return Signals().ThreadSafeQuestion(message, non_interactive_message, style).value_or(false);
}
void UIInterface::InitMessage(const std::string& message) { Signals().InitMessage(message); }
void UIInterface::InitWallet() { Signals().InitWallet(); }
void UIInterface::NotifyNumConnectionsChanged(int newNumConnections) { Signals().NotifyNumConnectionsChanged(newNumConnections); }
void UIInterface::NotifyNetworkActiveChanged(bool networkActive) { Signals().NotifyNetworkActiveChanged(networkActive); }
void UIInterface::NotifyAlertChanged() { Signals().NotifyAlertChanged(); }
void UIInterface::ShowProgress(const std::string& title, int nProgress, bool resume_possible)
{
    Signals().ShowProgress(title, nProgress, resume_possible);
}
void UIInterface::NotifyBlockTip(SynchronizationState s, const CBlockIndex& block, double verification_progress)
{
    Signals().NotifyBlockTip(s, block, verification_progress);
}
void UIInterface::NotifyHeaderTip(SynchronizationState s, int64_t height, int64_t timestamp, bool presync)
{
    Signals().NotifyHeaderTip(s, height, timestamp, presync);
}
void UIInterface::BannedListChanged() { Signals().BannedListChanged(); }

bool InitError(const bilingual_str& str)
{
    // The handler's answer is ignored, because the caller is failing either way.
    g_ui_interface.ThreadSafeMessageBox(str, UIInterface::STYLE_ERROR);
    return false;
}

// Appends the details as a list to both the original and the translated text. The message "Failed"
// with details "a" and "b" becomes "Failed:", then "- a" and "- b" on lines of their own.
bool InitError(const bilingual_str& str, const std::vector<std::string>& details)
{
    // Without this case an empty list would leave a dangling colon at the end of the message.
    if (details.empty()) return InitError(str);
    std::string list;
    for (size_t i = 0; i < details.size(); ++i) {
        if (i > 0) list += "\n";
        list += "- " + details[i];
    }
    // The details go in as an argument, not as the format string, so a percent sign in them is
    // printed as it is.
    const std::string suffix = tinyformat::format(":\n%s", list);
    bilingual_str message = str;
    message.original += suffix;
    message.translated += suffix;
    return InitError(message);
}

// The handler's answer is dropped, and start-up goes on.
void InitWarning(const bilingual_str& str) { g_ui_interface.ThreadSafeMessageBox(str, UIInterface::STYLE_WARNING); }
