// node::Warnings is the node's set of active warnings for the user: unknown
// rules activated, a much longer invalid chain, the clock out of step with
// the peers, a fatal internal error. Each warning has a fixed identity, so
// raising it again keeps the first message; every change emits
// UIInterface::NotifyAlertChanged after the lock is released, so a handler
// may read the list.
//
// Thread-safe: every member may be called from any thread.
#ifndef VELTRIX_NODE_WARNINGS_H
#define VELTRIX_NODE_WARNINGS_H

#include <kernel/warning.h>
#include <util/translation.h>

#include <map>
#include <mutex>
#include <variant>
#include <vector>

class UniValue;

namespace node {

enum class Warning {
    CLOCK_OUT_OF_SYNC = 0,
    FATAL_INTERNAL_ERROR = 2,
};

// Kernel warnings sort before node warnings, then by value.
using WarningId = std::variant<kernel::Warning, node::Warning>;

class Warnings
{
public:
    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    // True when the id was absent and the entry was added.
    bool Set(WarningId id, bilingual_str message);
    // True when an entry was removed.
    bool Unset(WarningId id);
    // All messages in id order.
    std::vector<bilingual_str> GetMessages() const;

private:
    mutable std::mutex m_mutex;
    std::map<WarningId, bilingual_str> m_warnings;
};

// The "warnings" field of RPC results: an array of the written texts, or
// (deprecated form) the text of the last warning, empty when there is none.
UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif // VELTRIX_NODE_WARNINGS_H
