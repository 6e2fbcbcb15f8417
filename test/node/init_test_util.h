// Test-only helpers for the start-up checks: an option manager filled by the
// node's option table from a command line and a configuration text, and a
// recorder of the init errors and warnings sent through the UI signals.
#ifndef VELTRIX_TEST_NODE_INIT_TEST_UTIL_H
#define VELTRIX_TEST_NODE_INIT_TEST_UTIL_H

#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <node/interface_ui.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testlib {

class NodeArgs : public ArgsManager
{
public:
    using ArgsManager::m_options;
};

// Registers the node's options, parses the command line (which must parse),
// reads the configuration text and selects the network it names. The
// process-wide parameters follow the selection.
inline std::unique_ptr<NodeArgs> MakeNodeArgs(const std::vector<std::string>& cmdline,
                                              const std::string& config = "", bool can_listen_ipc = false)
{
    auto args{std::make_unique<NodeArgs>()};
    SetupServerArgs(*args, can_listen_ipc);
    std::vector<const char*> argv{"veltrixd"};
    for (const auto& a : cmdline) argv.push_back(a.c_str());
    std::string error;
    EXPECT_TRUE(args->ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
    if (!config.empty()) {
        std::istringstream stream{config};
        EXPECT_TRUE(args->ReadConfigStream(stream, "veltrix.conf", error)) << error;
    }
    const ChainType chain{args->GetChainType()};
    args->SelectConfigNetwork(ChainTypeToString(chain));
    SelectParams(chain);
    return args;
}

// Every message box while it lives, as (written text, style).
class UIMessages
{
public:
    struct Message {
        std::string text;
        unsigned int style;
    };
    UIMessages()
        : m_conn{g_ui_interface.ThreadSafeMessageBox_connect([this](const bilingual_str& msg, unsigned int style) {
              m_messages.push_back({msg.original, style});
              return false;
          })}
    {
    }
    ~UIMessages() { m_conn.disconnect(); }
    UIMessages(const UIMessages&) = delete;
    UIMessages& operator=(const UIMessages&) = delete;

    std::vector<std::string> Texts(unsigned int style) const
    {
        std::vector<std::string> out;
        for (const auto& m : m_messages) {
            if (m.style == style) out.push_back(m.text);
        }
        return out;
    }
    std::vector<std::string> Errors() const { return Texts(UIInterface::STYLE_ERROR); }
    std::vector<std::string> Warnings() const { return Texts(UIInterface::STYLE_WARNING); }
    // The one error, or "" when there was none.
    std::string Error() const
    {
        const auto errors{Errors()};
        EXPECT_LE(errors.size(), 1U);
        return errors.empty() ? "" : errors.front();
    }

private:
    std::vector<Message> m_messages;
    boost::signals2::connection m_conn;
};

} // namespace testlib

#endif // VELTRIX_TEST_NODE_INIT_TEST_UTIL_H
