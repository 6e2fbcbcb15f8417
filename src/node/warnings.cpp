/*
 * Keeps the active warnings in an ordered map and signals the interface when its content changes.
 * Set and Unset carry their outcome out of an inner scope, because a handler calling GetMessages
 * while the mutex was held would deadlock.
 */
#include <node/warnings.h>

#include <json/univalue.h>
#include <node/interface_ui.h>

namespace node {

bool Warnings::Set(WarningId id, bilingual_str message)
{
    bool inserted;
    {
        std::lock_guard lock{m_mutex};
        inserted = m_warnings.try_emplace(id, std::move(message)).second;
    }
    if (inserted) g_ui_interface.NotifyAlertChanged();
    return inserted;
}

bool Warnings::Unset(WarningId id)
{
    bool erased;
    {
        std::lock_guard lock{m_mutex};
        erased = m_warnings.erase(id) > 0;
    }
    if (erased) g_ui_interface.NotifyAlertChanged();
    return erased;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    std::lock_guard lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated)
{
    const auto messages{warnings.GetMessages()};
    if (use_deprecated) {
        if (messages.empty()) return UniValue{std::string{}};
        // The last in id order, not the newest: a kernel warning raised after a node warning does
        // not displace it here.
        return UniValue{messages.back().original};
    }
    UniValue arr{UniValue::VType::Array};
    for (const auto& m : messages) arr.push_back(m.original);
    return arr;
}

} // namespace node
