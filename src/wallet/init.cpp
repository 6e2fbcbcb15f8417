// The wallet's start-up hook in the node: its 22 options, their interaction
// with the node's, and the loader it builds into the node context.
#include <walletinitinterface.h>

#include <common/args.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/context.h>
#include <outputtype.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <string>

namespace wallet {
namespace {

// Only fills in the help texts below; no amount is parsed or computed with it.
constexpr const char* CURRENCY_UNIT{"VTR"};

// Holds no state, so one const instance serves the whole process. The options have to be
// registered before the arguments are parsed, and Construct reads them through the node context,
// so it comes last.
class WalletInit : public WalletInitInterface
{
public:
    // A constant answer that ignores -disablewallet: that option takes effect in Construct, where
    // no loader is made.
    bool HasWalletSupport() const override { return true; }
    void AddWalletOptions(ArgsManager& argsman) const override;
    bool ParameterInteraction() const override;
    void Construct(node::NodeContext& node) const override;
};

// The defaults in these texts are literals for display. Changing a number here alters the help and
// not the wallet's behaviour, so the code that reads the option has to change along with it.
void WalletInit::AddWalletOptions(ArgsManager& argsman) const
{
    constexpr auto ANY{ArgsManager::ANY_VALUE};
    // DEBUG_HELP keeps an option out of the ordinary help output; it still works when given.
    constexpr auto DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
    // SECTION_ONLY makes a test network ignore the value when it stands in the general part of the
    // configuration file. It must be in that network's own section, so wallets named for the main
    // network are not picked up by another one.
    constexpr auto SECTION{ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY};
    constexpr auto WALLET{OptionsCategory::WALLET};
    constexpr auto WALLET_DEBUGGING{OptionsCategory::WALLET_DEBUGGING};

    argsman.AddArg("-addresstype",
                   tinyformat::format("What type of addresses to use (%s, default: \"%s\")", FormatAllOutputTypes(),
                                      FormatOutputType(OutputType::BECH32)),
                   ANY, WALLET);
    argsman.AddArg("-avoidpartialspends",
                   tinyformat::format(
                       "Group outputs by address, selecting many (possibly all) or none, instead of selecting on a "
                       "per-output basis. Privacy is improved as addresses are mostly swept with fewer transactions "
                       "and outputs are aggregated in clean change addresses. It may result in higher fees due to "
                       "less optimal coin selection caused by this added limitation and possibly a larger-than-"
                       "necessary number of inputs being used. Always enabled for wallets with \"avoid_reuse\" "
                       "enabled, otherwise default: %u.",
                       0),
                   ANY, WALLET);
    argsman.AddArg("-changetype",
                   tinyformat::format("What type of change to use (%s). Default is \"legacy\" when "
                                      "-addresstype=legacy, else it is an implementation detail.",
                                      FormatAllOutputTypes()),
                   ANY, WALLET);
    // The rate is in base units per 1000 virtual bytes, so 10000 means 10 units per virtual byte.
    // FormatMoney turns it into the decimal coin amount that the user types.
    argsman.AddArg("-consolidatefeerate=<amt>",
                   tinyformat::format("The maximum feerate (in %s/kvB) at which transaction building may use more "
                                      "inputs than strictly necessary so that the wallet's UTXO pool can be reduced "
                                      "(default: %s).",
                                      CURRENCY_UNIT, FormatMoney(10000)),
                   ANY, WALLET);
    argsman.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, WALLET);
    argsman.AddArg("-discardfee=<amt>",
                   tinyformat::format("The fee rate (in %s/kvB) that indicates your tolerance for discarding change "
                                      "by adding it to the fee (default: %s). Note: An output is discarded if it is "
                                      "dust at this rate, but we will always discard up to the dust relay fee and a "
                                      "discard fee above that is limited by the fee estimate for the longest target",
                                      CURRENCY_UNIT, FormatMoney(10000)),
                   ANY, WALLET);
    // With a fallback of 0, ChooseFeeRate has nothing to use when the estimator gives no answer,
    // and it returns a zero rate with reason FALLBACK.
    argsman.AddArg("-fallbackfee=<amt>",
                   tinyformat::format("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient "
                                      "data. 0 to entirely disable the fallbackfee feature. (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(0)),
                   ANY, WALLET);
    argsman.AddArg("-keypool=<n>",
                   tinyformat::format("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase "
                                      "the risk of losing funds when restoring from an old backup, if none of the "
                                      "addresses in the original keypool have been used.",
                                      1000),
                   ANY, WALLET);
    argsman.AddArg("-maxapsfee=<n>",
                   tinyformat::format("Spend up to this amount in additional (absolute) fees (in %s) if it allows "
                                      "the use of partial spend avoidance (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(0)),
                   ANY, WALLET);
    // An absolute amount and not a rate: at 10 units per virtual byte a transaction needs 1000000
    // virtual bytes to reach 10000000. It is listed with the debugging options, so it does not
    // appear among the wallet ones.
    argsman.AddArg("-maxtxfee=<amt>",
                   tinyformat::format("Maximum total fees (in %s) to use in a single wallet transaction; setting "
                                      "this too low may abort large transactions (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(10000000)),
                   ANY, OptionsCategory::DEBUGGING);
    // In ChooseFeeRate this acts as a floor: a lower rate is raised to it and not refused, unless
    // coin control overrides the floor.
    argsman.AddArg("-mintxfee=<amt>",
                   tinyformat::format("Fee rates (in %s/kvB) smaller than this are considered zero fee for "
                                      "transaction creation (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(1000)),
                   ANY, WALLET);
    argsman.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, WALLET);
    argsman.AddArg("-spendzeroconfchange",
                   tinyformat::format("Spend unconfirmed change when sending transactions (default: %u)", 1), ANY,
                   WALLET);
    argsman.AddArg("-txconfirmtarget=<n>",
                   tinyformat::format("Include enough fee so transactions begin confirmation on average within n "
                                      "blocks (default: %u)",
                                      6),
                   ANY, WALLET);
    argsman.AddArg("-wallet=<path>",
                   "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. "
                   "Path is to a directory containing wallet data and log files. If the path is not absolute, it is "
                   "interpreted relative to <walletdir>. This only loads existing wallets and does not create new "
                   "ones. For backwards compatibility this also accepts names of existing top-level data files in "
                   "<walletdir>.",
                   SECTION, WALLET);
    argsman.AddArg("-walletbroadcast",
                   tinyformat::format("Make the wallet broadcast transactions (default: %u)", 1), ANY, WALLET);
    argsman.AddArg("-walletdir=<dir>",
                   "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)",
                   SECTION, WALLET);
    // Passed as a plain string because %s, %w, %b and %h are meant for the user.
    // tinyformat::format would take them for conversions and fail for lack of arguments.
    argsman.AddArg("-walletnotify=<cmd>",
                   "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced "
                   "by wallet name, %b is replaced by the hash of the block including the transaction (set to "
                   "'unconfirmed' if the transaction is not included) and %h is replaced by the block height (-1 if "
                   "not included). %w is not currently implemented on windows. On systems where %w is supported, it "
                   "should NOT be quoted because this would break shell escaping used to invoke the command.",
                   ANY, WALLET);
    argsman.AddArg("-walletrbf",
                   tinyformat::format("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", 1),
                   ANY, WALLET);

    argsman.AddArg("-unsafesqlitesync",
                   "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe "
                   "and can cause data loss and corruption. This option is only used by tests to improve their "
                   "performance (default: false)",
                   DEBUG, WALLET_DEBUGGING);
    argsman.AddArg("-walletrejectlongchains",
                   tinyformat::format("Wallet will not create transactions that violate mempool chain limits "
                                      "(default: %u)",
                                      1),
                   DEBUG, WALLET_DEBUGGING);
    argsman.AddArg("-walletcrosschain",
                   tinyformat::format("Allow reusing wallet files across chains (default: %u)", 0), DEBUG,
                   WALLET_DEBUGGING);
}

// Settles conflicts between options before they are used, so it has to run after parsing and
// before the wallet settings are read. Every path returns true, so it never stops the start-up by
// itself.
bool WalletInit::ParameterInteraction() const
{
    // The method gets no context, so it works on the global arguments, while Construct takes those
    // of the node context. Both must be the same object for the change below to reach the wallet.
    ArgsManager& args{g_args};
    // Writes one log line for each -wallet value, then leaves early: without a loader the
    // broadcast setting has no effect.
    if (args.GetBoolArg("-disablewallet", false)) {
        for (const std::string& wallet : args.GetArgs("-wallet")) {
            LogInfo("Parameter interaction: -disablewallet -> ignoring -wallet=%s\n", wallet);
        }
        return true;
    }
    // The soft set succeeds only when the user gave no -walletbroadcast, so an explicit
    // -walletbroadcast=1 survives -blocksonly and nothing is logged. The -blocksonly test comes
    // first, since the second operand changes the arguments as a side effect.
    if (args.GetBoolArg("-blocksonly", false) && args.SoftSetBoolArg("-walletbroadcast", false)) {
        LogInfo("Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n");
    }
    return true;
}

// Needs node.args in every case, and node.init_interface and node.chain too when the wallet is
// enabled; Assert aborts the process on a null one.
void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args{*Assert(node.args)};
    if (args.GetBoolArg("-disablewallet", false)) {
        LogInfo("Wallet disabled!\n");
        // Leaves node.wallet_loader as it was and adds no chain client, so users of that pointer
        // must be ready for a node without a wallet.
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader{Assert(node.init_interface)->makeWalletLoader(*Assert(node.chain))};
    // The raw pointer is taken before the move, because loader.get() would be null afterwards. The
    // list then owns the loader, and the pointer is valid only as long as its entry there.
    node.wallet_loader = loader.get();
    node.chain_client_list.emplace_back(std::move(loader));
}

const WalletInit g_wallet_init;

} // namespace
} // namespace wallet

// The object has internal linkage, so this reference to its base class is how the rest of the node
// reaches it. It stands after the object in the same file, which also fixes the order of their
// initialization.
const WalletInitInterface& g_wallet_init_interface{wallet::g_wallet_init};
