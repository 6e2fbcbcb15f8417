// Writes started through the GUI in a child process killed with SIGKILL,
// right after the GUI reported success and at random moments during the
// write: encrypting from the passphrase dialog, changing the passphrase,
// creating an encrypted wallet through the activity and migrating a legacy
// wallet through the activity. After each kill a fresh node opens what was
// left over the command table: the old state or the new one, whole, and once
// success was reported only the new one; an encrypted wallet unlocks with
// one of its passphrases and its files hold no plain private key.
#include "activityrig.h"
#include "childlines.h"

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <lib/child.h>
#include <lib/tempdir.h>
#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include "wallet/bdb_fixture.h"
#include "wallet/legacy_wallet_fixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using guitest::Line;

using guitest::ActivityRig;

// How long a child waits for a step of its own (a dialog, a finished
// activity, its finding) before it gives up. Only a guard against a hang,
// and long: beside a build that writes gigabytes, one sync of a wallet's
// journal can stall for tens of seconds. The child's watchdog comes after it.
constexpr int PATIENCE_MS{150000};

enum class Op { Encrypt, Change, Create, Migrate };

// One write to kill, and what the next node must find of it.
struct Round {
    Op op;
    bool after_success; // killed right after the success, else during the write
    std::string name;
    std::string old_pass{}; // Change: the passphrase before
    std::string new_pass{}; // Encrypt, Change, Create: the passphrase after
    bool first{false};    // Change: the wallet is made first, encrypted with old_pass
    bool done{false};     // the GUI reported success before the kill
};

SecureString S(const std::string& s) { return SecureString{s.begin(), s.end()}; }

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream file{p, std::ios::binary};
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

std::filesystem::path WalletPath(ActivityRig& rig, const std::string& name)
{
    return std::filesystem::path{rig.node().walletLoader().getWalletDir()} / name;
}

// ---- In the child: the writes, through the GUI -----------------------------

QPushButton* Ok(QDialog& dlg) { return dlg.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok); }

std::unique_ptr<interfaces::Wallet> Open(ActivityRig& rig, const std::string& name)
{
    for (auto& w : rig.node().walletLoader().getWallets()) {
        if (w->getWalletName() == name) return std::move(w);
    }
    std::vector<bilingual_str> warnings;
    auto opened{rig.node().walletLoader().loadWallet(name, warnings)};
    return opened ? std::move(*opened) : nullptr;
}

CKey MakeKey(unsigned char fill)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

// A legacy wallet of a spendable key, a watched script and a multisig it
// only knows the script of, so that migration makes all three wallets. A copy
// of its file stays beside the wallet directory.
bool PlaceLegacy(ActivityRig& rig, const std::string& name)
{
    testlib::TempDir scratch;
    wallettest::LegacyRecords r;
    const CKey plain{MakeKey(1)};
    r.Key(plain);
    r.Watch(GetScriptForDestination(PKHash{MakeKey(4).GetPubKey()}));
    r.RedeemScript(GetScriptForMultisig(1, {plain.GetPubKey(), MakeKey(5).GetPubKey()}));
    CBlockLocator genesis;
    genesis.vHave = {Params().GetGenesisBlock().GetHash()};
    r.BestBlock(genesis);
    const std::filesystem::path file{WalletPath(rig, name) / "wallet.dat"};
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::rename(wallettest::DbLoad(scratch.path(), "packed.dat", r.Take(), 4096, false), file);
    std::filesystem::copy_file(file, std::filesystem::path{rig.datadir} / (name + ".orig"));
    return true;
}

// Starts the round's write, sending 's' just before the click that starts
// it and 'd' once the GUI reported success ('f' when it reported failure).
int Write(ActivityRig& rig, const Round& round, int out)
{
    switch (round.op) {
    case Op::Encrypt:
    case Op::Change: {
        std::unique_ptr<interfaces::Wallet> wallet;
        if (round.op == Op::Encrypt) {
            std::vector<bilingual_str> warnings;
            auto made{rig.node().walletLoader().createWallet(round.name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
            if (made) wallet = std::move(*made);
        } else if (round.old_pass.empty()) {
            return 2;
        } else {
            wallet = Open(rig, round.name);
        }
        if (!wallet) return 2;
        WalletModel* model{rig.controller->getOrCreateWallet(std::move(wallet))};
        if (!model) return 2;
        const bool encrypt{round.op == Op::Encrypt};
        AskPassphraseDialog dlg{encrypt ? AskPassphraseDialog::Encrypt : AskPassphraseDialog::ChangePassphrase,
                                &rig.parent};
        dlg.setModel(model);
        dlg.show();
        if (!encrypt) guitest::Type(dlg, "passEdit1", QString::fromStdString(round.old_pass));
        guitest::Type(dlg, "passEdit2", QString::fromStdString(round.new_pass));
        guitest::Type(dlg, "passEdit3", QString::fromStdString(round.new_pass));
        // Encrypt asks first; both end with a box that reports success.
        QString result_title;
        const auto answer_result{[&result_title] {
            guitest::AnswerNextBox([&result_title](QMessageBox& box) {
                result_title = box.windowTitle();
                return box.button(QMessageBox::Ok);
            });
        }};
        if (encrypt) {
            guitest::AnswerNextBox([&answer_result](QMessageBox& box) {
                answer_result();
                return box.button(QMessageBox::Yes);
            });
        } else {
            answer_result();
        }
        testlib::Put(out, 's');
        Ok(dlg)->click();
        const bool ok{dlg.result() == QDialog::Accepted && result_title == "Wallet encrypted" &&
                      model->getEncryptionStatus() == WalletModel::Locked};
        testlib::Put(out, ok ? 'd' : 'f');
        return 0;
    }
    case Op::Create: {
        auto* activity{new CreateWalletActivity(rig.controller, &rig.parent)};
        QSignalSpy created{activity, &CreateWalletActivity::created};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        activity->create();
        CreateWalletDialog* dialog{nullptr};
        for (auto* d : rig.parent.findChildren<CreateWalletDialog*>()) {
            if (d->isVisible()) dialog = d;
        }
        if (!dialog) return 2;
        guitest::Type(*dialog, "wallet_name_line_edit", QString::fromStdString(round.name));
        dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->click();
        Ok(*dialog)->click();
        auto* pass{rig.WaitModal<AskPassphraseDialog>(PATIENCE_MS)};
        if (!pass) return 2;
        guitest::Type(*pass, "passEdit2", QString::fromStdString(round.new_pass));
        guitest::Type(*pass, "passEdit3", QString::fromStdString(round.new_pass));
        guitest::AnswerNextBox([](QMessageBox& first) -> QAbstractButton* {
            guitest::AnswerNextBox([](QMessageBox& last) { return last.button(QMessageBox::Yes); });
            return first.button(QMessageBox::Yes);
        });
        testlib::Put(out, 's');
        Ok(*pass)->click();
        if (!QTest::qWaitFor([&] { return finished.count() == 1; }, PATIENCE_MS)) return 3;
        testlib::Put(out, created.count() == 1 ? 'd' : 'f');
        return 0;
    }
    case Op::Migrate: {
        if (!PlaceLegacy(rig, round.name)) return 2;
        auto* activity{new MigrateWalletActivity(rig.controller, &rig.parent)};
        QSignalSpy migrated{activity, &MigrateWalletActivity::migrated};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        QString result_title;
        guitest::AnswerNextBox([&result_title](QMessageBox& confirm) {
            guitest::AnswerNextBox([&result_title](QMessageBox& result) {
                result_title = result.windowTitle();
                return result.button(QMessageBox::Ok);
            });
            return confirm.button(QMessageBox::Yes);
        });
        testlib::Put(out, 's');
        activity->migrate(round.name);
        if (!QTest::qWaitFor([&] { return finished.count() == 1; }, PATIENCE_MS)) return 3;
        testlib::Put(out, migrated.count() == 1 && result_title == "Migration Successful" ? 'd' : 'f');
        return 0;
    }
    }
    return 2;
}

// ---- In the child: what a fresh node finds ---------------------------------

UniValue Loaded(ActivityRig& rig, const std::string& name)
{
    try {
        rig.Rpc("loadwallet", {UniValue{name}});
    } catch (const UniValue& e) {
        // Opened at start-up from the settings already.
        if (e["code"].get_int<int>() != -35) throw;
    }
    return rig.Rpc("getwalletinfo", {}, name);
}

// The private keys of an unlocked wallet, as descriptor texts and as raw
// 32-byte keys, and the passphrase: none may be in the wallet's files.
std::string PlainSecretIn(ActivityRig& rig, const std::string& name, const std::string& passphrase)
{
    const UniValue listed{rig.Rpc("listdescriptors", {UniValue{true}}, name)};
    std::vector<std::string> secrets{passphrase};
    const std::regex xprv{"tprv[1-9A-HJ-NP-Za-km-z]+"};
    for (const UniValue& d : listed["descriptors"].get_values()) {
        const std::string desc{d["desc"].get_str()};
        for (std::sregex_iterator it{desc.begin(), desc.end(), xprv}, end; it != end; ++it) {
            const CExtKey key{DecodeExtKey(it->str())};
            secrets.push_back(it->str());
            secrets.emplace_back(reinterpret_cast<const char*>(key.key.begin()), 32);
        }
    }
    if (secrets.size() < 3) return "no keys listed";
    for (const auto& entry : std::filesystem::directory_iterator{WalletPath(rig, name)}) {
        const std::string bytes{ReadAll(entry.path())};
        for (size_t i{0}; i < secrets.size(); ++i) {
            if (bytes.find(secrets[i]) != std::string::npos) {
                return "secret " + std::to_string(i) + " in " + entry.path().filename().string();
            }
        }
    }
    return {};
}

bool Unlocks(ActivityRig& rig, const std::string& name, const std::string& passphrase)
{
    try {
        rig.Rpc("walletpassphrase", {UniValue{passphrase}, UniValue{600}}, name);
        return true;
    } catch (const UniValue&) {
        return false;
    }
}

// What the node finds of the round's wallet: one word, or "error ..." when
// it is neither the old state nor the new one whole.
std::string Find(ActivityRig& rig, const Round& round)
{
    std::map<std::string, std::string> listed;
    for (auto& [name, format] : rig.node().walletLoader().listWalletDir()) listed[name] = format;
    std::string outcome;
    switch (round.op) {
    case Op::Encrypt:
    case Op::Change:
    case Op::Create: {
        if (!listed.contains(round.name)) {
            if (round.op != Op::Create) return "error: the wallet is gone";
            return "absent";
        }
        const UniValue info{Loaded(rig, round.name)};
        if (info.find_value("unlocked_until").is_null()) {
            // Plain: the wallet before encryption, or a creation killed
            // before it encrypted the blank wallet.
            if (round.op == Op::Change) return "error: the wallet lost its encryption";
            if (round.op == Op::Create && !info["private_keys_enabled"].get_bool()) return "error: no private keys";
            outcome = "plain";
        } else {
            std::string pass;
            if (Unlocks(rig, round.name, round.new_pass)) {
                pass = round.new_pass;
                outcome = "new";
            } else if (round.op == Op::Change && Unlocks(rig, round.name, round.old_pass)) {
                pass = round.old_pass;
                outcome = "old";
            } else {
                return "error: no passphrase unlocks it";
            }
            const bool blank{rig.Rpc("listdescriptors", {}, round.name)["descriptors"].empty()};
            if (round.op == Op::Create && blank) {
                outcome = "encrypted-blank";
            } else if (const std::string found{PlainSecretIn(rig, round.name, pass)}; !found.empty()) {
                return "error: " + found;
            }
        }
        break;
    }
    case Op::Migrate: {
        const std::string watch{round.name + "_watchonly"}, solv{round.name + "_solvables"};
        const auto format{listed.find(round.name)};
        if (format == listed.end()) return "error: the wallet is gone";
        if (format->second == "bdb") {
            if (ReadAll(WalletPath(rig, round.name) / "wallet.dat") !=
                ReadAll(std::filesystem::path{rig.datadir} / (round.name + ".orig"))) {
                return "error: the legacy file changed";
            }
            // Companions take their names just before the legacy file goes,
            // marked as unfinished: a kill in between leaves them beside it,
            // and the retry replaces them. Unmarked ones would be a fault.
            for (const std::string& name : {watch, solv}) {
                if (listed.contains(name) && !std::filesystem::exists(WalletPath(rig, name) / "migration.unfinished")) {
                    return "error: an unmarked companion beside the legacy wallet";
                }
            }
            outcome = "legacy";
        } else {
            for (const std::string& name : {round.name, watch, solv}) {
                if (!listed.contains(name)) return "error: " + name + " missing";
                if (!Loaded(rig, name)["descriptors"].get_bool()) return "error: " + name + " not migrated";
                rig.Rpc("unloadwallet", {UniValue{name}, UniValue{false}});
            }
            return "migrated";
        }
        break;
    }
    }
    if (outcome != "absent" && outcome != "legacy") rig.Rpc("unloadwallet", {UniValue{round.name}, UniValue{false}});
    return outcome;
}

// A child: finds what the previous kill left, sends it as a line, then
// starts the next write (if any) and waits to be killed.
int RunChild(const std::string& datadir, const std::optional<Round>& check, const std::optional<Round>& write,
             int in, int out)
{
    ActivityRig rig{{}, datadir};
    // A node killed before it flushed connects its genesis block again after
    // the wallets of its settings loaded; the models come after those wallets
    // saw it.
    if (!guitest::WaitUntil([&] { return rig.node().getNumBlocks() >= 0; }, PATIENCE_MS)) return 4;
    rig.Rpc("syncwithvalidationinterfacequeue");
    std::string found;
    if (check) {
        // On a thread of its own, as an RPC client calls: an unload waits
        // for the GUI thread to let the model of a loaded wallet go.
        std::atomic<bool> done{false};
        std::thread finder{[&] {
            try {
                found = Find(rig, *check);
            } catch (const UniValue& e) {
                found = "error " + e.write();
            } catch (const std::exception& e) {
                found = std::string{"error "} + e.what();
            }
            done = true;
        }};
        guitest::WaitUntil([&] { return done.load(); }, PATIENCE_MS);
        finder.join();
        testlib::PutAll(out, found + "\n");
    }
    if (!write) return 0;
    Round next{*write};
    if (next.first) {
        // The first change starts from a wallet encrypted at its creation.
        std::vector<bilingual_str> warnings;
        auto made{rig.node().walletLoader().createWallet(next.name, S(next.old_pass), wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!made) return 2;
    } else if (next.op == Op::Change && check && check->op == Op::Change) {
        // The passphrase that the previous, killed change left.
        next.old_pass = found == "old" ? check->old_pass : check->new_pass;
    }
    const int rc{Write(rig, next, out)};
    if (rc != 0) return rc;
    testlib::Get(in);
    return 0;
}

// Kills each write once right after its success, then at a random moment
// of the first half of the write and of the second. The outcomes are printed; each must be the old state or the new
// one, and the new one once success was reported.
TEST(WalletActivityCrashTests, KilledGuiWritesLeaveTheOldOrTheNewWalletWhole)
{
    testlib::TempDir dir;
    const std::string datadir{dir.text()};
    struct Plan {
        Op op;
        const char* label;
        // Where in the measured write a random kill falls: the creation's
        // node call runs half a second after its busy dialog shows, and its
        // result half a second after the call.
        std::chrono::milliseconds lead, tail;
    };
    const Plan plans[]{
        {Op::Encrypt, "encrypt", {}, {}},
        {Op::Change, "change", {}, {}},
        {Op::Create, "create", std::chrono::milliseconds{500}, std::chrono::milliseconds{500}},
        {Op::Migrate, "migrate", {}, {}},
    };
    std::mt19937 rng{20261230};
    std::optional<Round> pending;
    std::map<std::string, int> outcomes;
    int kills{0};
    // Long enough that the scan cannot meet one by chance in the files.
    const auto passphrase{[](const char* label, int n) { return std::string{label} + "-passphrase-" + std::to_string(n) + "-Qx7"; }};
    std::string change_pass{passphrase("change", 0)};
    int n{0};
    const auto check{[&](testlib::Child& child, const Round& r, const char* label) {
        const std::string found{Line(child)};
        SCOPED_TRACE(std::string{label} + " " + r.name + (r.done ? " (success reported)" : ""));
        ASSERT_FALSE(found.starts_with("error")) << found;
        std::set<std::string> allowed;
        switch (r.op) {
        case Op::Encrypt: allowed = r.done ? std::set<std::string>{"new"} : std::set<std::string>{"plain", "new"}; break;
        case Op::Change: allowed = r.done ? std::set<std::string>{"new"} : std::set<std::string>{"old", "new"}; break;
        case Op::Create:
            allowed = r.done ? std::set<std::string>{"new"}
                             : std::set<std::string>{"absent", "plain", "encrypted-blank", "new"};
            break;
        case Op::Migrate: allowed = r.done ? std::set<std::string>{"migrated"} : std::set<std::string>{"legacy", "migrated"}; break;
        }
        EXPECT_TRUE(allowed.contains(found)) << found;
        // As the next child works it out from the same finding.
        if (r.op == Op::Change) change_pass = found == "old" ? r.old_pass : r.new_pass;
        ++outcomes[std::string{label} + " " + found];
    }};
    const char* pending_label{nullptr};
    for (const Plan& plan : plans) {
        std::chrono::steady_clock::duration measured{};
        for (int i{0}; i < 3; ++i, ++n) {
            Round round{.op = plan.op, .after_success = i == 0, .name = std::string{plan.label} + std::to_string(i)};
            if (plan.op == Op::Change) {
                round.name = "change";
                round.first = i == 0;
                round.old_pass = change_pass;
                round.new_pass = passphrase("change", n + 1);
            } else {
                round.new_pass = passphrase(plan.label, n + 1);
            }
            testlib::Child child{[&](int in, int out) { return RunChild(datadir, pending, round, in, out); }};
            if (pending) check(child, *pending, pending_label);
            if (plan.op == Op::Change) round.old_pass = change_pass;
            ASSERT_EQ(child.Receive(), 's') << plan.label << " " << i;
            const auto started{std::chrono::steady_clock::now()};
            char ack{0};
            if (round.after_success) {
                ack = child.Receive();
                measured = std::chrono::steady_clock::now() - started;
                ASSERT_EQ(ack, 'd') << plan.label << ": the GUI did not report success";
            } else {
                // A random moment of the write as the first round measured
                // it: in its first half, then in its second.
                const auto span{std::max(measured - plan.lead - plan.tail, std::chrono::steady_clock::duration{})};
                const int64_t half{std::chrono::duration_cast<std::chrono::microseconds>(span).count() / 2};
                const int64_t at{(i - 1) * half + std::uniform_int_distribution<int64_t>{0, half}(rng)};
                std::this_thread::sleep_for(plan.lead + std::chrono::microseconds{at});
            }
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
            ++kills;
            if (ack == 0) ack = child.Receive();
            round.done = ack == 'd';
            pending = round;
            pending_label = plan.label;
        }
    }
    testlib::Child last{[&](int in, int out) { return RunChild(datadir, pending, std::nullopt, in, out); }};
    check(last, *pending, pending_label);
    EXPECT_EQ(last.Wait(), 0);
    std::string summary;
    for (const auto& [what, count] : outcomes) summary += " " + what + "=" + std::to_string(count);
    std::printf("%d kills:%s\n", kills, summary.c_str());
}

} // namespace
