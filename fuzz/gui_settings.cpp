// The options' readers of outside text: a proxy setting, a stored font
// choice and a typed proxy address never fail on any text; and the options
// model started over settings.json values of any JSON kind either loads or
// fails with its "Could not read setting" error, never anything else.
#include <common/args.h>
#include <interfaces/node.h>
#include <json/univalue.h>
#include <lib/tempdir.h>
#include <node/context.h>
#include <qt/guiconstants.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <util/translation.h>

#include <QGuiApplication>
#include <QSettings>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz.h"
#include "../test/qt/lsan_suppressions.h"

namespace {

struct Setup {
    testlib::TempDir dir;
    std::unique_ptr<QGuiApplication> app;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;

    Setup()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", (dir.text() + "/config").c_str(), 1);
        setenv("HOME", dir.text().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.text().c_str(), 1);
        static int argc{1};
        static char name[]{"fuzz_gui_settings"};
        static char* argv[]{name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
        QGuiApplication::setOrganizationName(QAPP_ORG_NAME);
        QGuiApplication::setApplicationName("Veltrix-Qt-regtest");
        g_args.ForceSetArg("-datadir", dir.text());
        g_args.ForceSetArg("-regtest", "1");
        g_args.SelectConfigNetwork("regtest");
        context.args = &g_args;
        node = interfaces::MakeNode(context);
    }
};

const char* const kNames[] = {"dbcache", "par", "spendzeroconfchange", "signer", "natpmp", "listen",
                              "server", "prune", "prune-prev", "proxy", "proxy-prev", "onion", "lang"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    FuzzInput in{data, size};

    QString text{QString::fromStdString(in.String(128))};
    const ProxyAddressParts parts{parseProxySetting(text)};
    assert(!parts.ip.isEmpty() && !parts.port.isEmpty());
    (void)fontChoiceFromText(text);
    int pos{0};
    const QString before{text};
    const ProxyAddressValidator validator{nullptr};
    const QValidator::State state{validator.validate(text, pos)};
    assert(state == QValidator::Acceptable || state == QValidator::Invalid);
    assert(text == before);

    // Settings of any kind, held in memory as the settings reader leaves them.
    g_args.LockSettings([&](common::Settings& s) {
        s.rw_settings.clear();
        while (!in.empty()) {
            const std::string name{in.Pick(kNames)};
            UniValue value;
            if (!value.read(in.String(64))) continue;
            // The node's settings reader drops what no option can read: an
            // object, or a list holding anything but texts and bools.
            if (value.is_object()) continue;
            if (value.is_array() && std::any_of(value.get_values().begin(), value.get_values().end(),
                                                [](const UniValue& v) { return !v.is_str() && !v.is_bool(); })) {
                continue;
            }
            s.rw_settings[name] = value;
        }
    });
    QSettings{}.clear();
    OptionsModel model{*setup.node};
    bilingual_str error;
    if (!model.Init(error)) {
        assert(error.original.rfind("Could not read setting \"", 0) == 0);
    } else {
        // Loaded: every row reads without throwing.
        for (int row{0}; row < OptionsModel::OptionCount; ++row) (void)model.data(model.index(row), Qt::EditRole);
    }
    return 0;
}
