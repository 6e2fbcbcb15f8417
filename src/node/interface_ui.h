// The process-wide UI signals: node code anywhere emits them without knowing
// who listens (the console handlers in the daemon, the GUI in veltrix-qt).
// Handlers run on the emitting thread, in connection order.
//
// Thread-safe: connect, disconnect and emit from any thread.
#ifndef VELTRIX_NODE_INTERFACE_UI_H
#define VELTRIX_NODE_INTERFACE_UI_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Declarations are enough here because the signatures only name these types. A listener that reads
// the block needs the full definition.
class CBlockIndex;
enum class SynchronizationState;
namespace boost::signals2 {
// Keeps the boost headers out of code that only emits. Code that stores or uses a returned
// connection must include the boost header itself.
class connection;
} // namespace boost::signals2

// Has no data members, so the single global object is only a way to reach the signals. Each signal
// gives the class an emitting method, a signature type and a _connect method.
class UIInterface
{
public:
    // Icon, button and behaviour bits do not overlap, so one style value can combine them with OR
    // and a handler can separate them with the masks.
    enum MessageBoxFlags : uint32_t {
        // Zero, so it cannot be tested with AND. A handler has to compare the style masked by
        // ICON_MASK with it.
        ICON_INFORMATION = 0,
        ICON_WARNING = (1U << 0),
        ICON_ERROR = (1U << 1),
        ICON_MASK = (ICON_INFORMATION | ICON_WARNING | ICON_ERROR),

        BTN_OK = 0x00000400U,
        BTN_YES = 0x00004000U,
        BTN_NO = 0x00010000U,
        BTN_ABORT = 0x00040000U,
        BTN_RETRY = 0x00080000U,
        BTN_IGNORE = 0x00100000U,
        BTN_CLOSE = 0x00200000U,
        BTN_CANCEL = 0x00400000U,
        BTN_DISCARD = 0x00800000U,
        BTN_HELP = 0x01000000U,
        BTN_APPLY = 0x02000000U,
        BTN_RESET = 0x04000000U,
        BTN_MASK = (BTN_OK | BTN_YES | BTN_NO | BTN_ABORT | BTN_RETRY | BTN_IGNORE | BTN_CLOSE | BTN_CANCEL |
                    BTN_DISCARD | BTN_HELP | BTN_APPLY | BTN_RESET),

        MODAL = 0x10000000U,
        SECURE = 0x40000000U,

        // The plain icon value, without a button or the modal bit, unlike the two below.
        MSG_INFORMATION = ICON_INFORMATION,
        MSG_WARNING = (ICON_WARNING | BTN_OK | MODAL),
        // Works out to 0x2 | 0x400 | 0x10000000 = 0x10000402.
        MSG_ERROR = (ICON_ERROR | BTN_OK | MODAL),
    };
    // The same values as uint32_t constants, usable without converting from the enum.
    static constexpr uint32_t STYLE_ICON_INFORMATION = ICON_INFORMATION;
    static constexpr uint32_t STYLE_ICON_WARNING = ICON_WARNING;
    static constexpr uint32_t STYLE_ICON_ERROR = ICON_ERROR;
    static constexpr uint32_t STYLE_BUTTON_MASK = BTN_MASK;
    static constexpr uint32_t STYLE_MODAL = MODAL;
    static constexpr uint32_t STYLE_SECURE = SECURE;
    static constexpr uint32_t STYLE_INFORMATION = MSG_INFORMATION;
    static constexpr uint32_t STYLE_WARNING = MSG_WARNING;
    static constexpr uint32_t STYLE_ERROR = MSG_ERROR;

// Declares the three members for one signal. The definitions in the source file are written per
// name, so a new signal needs an entry here, a signal object, a connect definition and an emitting
// method.
#define ADD_SIGNALS_DECL_WRAPPER(signal_name, rtype, ...)                              \
    rtype signal_name(__VA_ARGS__);                                                    \
    using signal_name##Sig = rtype(__VA_ARGS__);                                       \
    boost::signals2::connection signal_name##_connect(std::function<signal_name##Sig> fn);

    ADD_SIGNALS_DECL_WRAPPER(ThreadSafeMessageBox, bool, const bilingual_str& message, unsigned int style);
    ADD_SIGNALS_DECL_WRAPPER(ThreadSafeQuestion, bool, const bilingual_str& message,
                             const std::string& noninteractive_message, unsigned int style);
    ADD_SIGNALS_DECL_WRAPPER(InitMessage, void, const std::string& message);
    // The empty last argument produces an empty parameter list.
    ADD_SIGNALS_DECL_WRAPPER(InitWallet, void, );
    ADD_SIGNALS_DECL_WRAPPER(NotifyNumConnectionsChanged, void, int newNumConnections);
    ADD_SIGNALS_DECL_WRAPPER(NotifyNetworkActiveChanged, void, bool networkActive);
    ADD_SIGNALS_DECL_WRAPPER(NotifyAlertChanged, void, );
    ADD_SIGNALS_DECL_WRAPPER(ShowProgress, void, const std::string& title, int nProgress, bool resume_possible);
    // The block is passed by reference. A listener that wants it later should copy the values it
    // needs.
    ADD_SIGNALS_DECL_WRAPPER(NotifyBlockTip, void, SynchronizationState, const CBlockIndex& block,
                             double verification_progress);
    ADD_SIGNALS_DECL_WRAPPER(NotifyHeaderTip, void, SynchronizationState, int64_t height, int64_t timestamp,
                             bool presync);
    ADD_SIGNALS_DECL_WRAPPER(BannedListChanged, void, void);
#undef ADD_SIGNALS_DECL_WRAPPER
};

// Start-up error and warning reports. InitError returns false so that a
// failing step can return its result.
bool InitError(const bilingual_str& str);
// The details are listed one per line under the message; with none, this is the same as the call
// above.
bool InitError(const bilingual_str& str, const std::vector<std::string>& details);
void InitWarning(const bilingual_str& str);

// Defined once in the source file; emitters and listeners share this object.
extern UIInterface g_ui_interface;

#endif // VELTRIX_NODE_INTERFACE_UI_H
