// The node's option table.
#include <init.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <init/common.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/caches.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Help defaults of options whose readers live elsewhere.
constexpr int DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
// These constants fill the help text and nothing else in this file, so changing one alters what
// the user reads and not how the node behaves; the reader of the option must be changed with it.
// The unnamed namespace keeps the names local to this source file. This one is in bytes: 33554432
// is 32 * 1024 * 1024, or 32 MiB, and it is printed as bytes.
constexpr size_t DEFAULT_DB_BATCH_SIZE_BYTES{33554432};
// Already in MiB, unlike the default cache size, which arrives in bytes and is shifted down before
// it is printed beside this value.
constexpr int64_t MIN_DB_CACHE_MIB{4};
constexpr unsigned DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
// In hours, as -mempoolexpiry takes them: 336 / 24 = 14 days.
constexpr unsigned DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
constexpr int MAX_SCRIPTCHECK_THREADS{15};
// In seconds: 86400 / 3600 = 24 hours.
constexpr int64_t DEFAULT_BANTIME_SECONDS{86400};
// This and the send buffer default count units of 1000 bytes, not bytes: 5000 stands for 5,000,000
// bytes per connection, and 1000 below stands for 1,000,000.
constexpr unsigned DEFAULT_MAX_RECEIVE_BUFFER{5000};
constexpr unsigned DEFAULT_MAX_SEND_BUFFER{1000};
constexpr unsigned DEFAULT_ANCESTOR_LIMIT{25};
constexpr unsigned DEFAULT_DESCENDANT_LIMIT{25};
constexpr unsigned DEFAULT_CLUSTER_LIMIT{64};
// In thousands of virtual bytes, while the cluster count limit above is a plain number of
// transactions.
constexpr unsigned DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
constexpr unsigned DEFAULT_MAX_SIG_CACHE_MIB{32};
constexpr int64_t DEFAULT_MAX_TIP_AGE_SECONDS{86400};
// The four fee constants are rates for 1000 virtual bytes, held as CAmount in the smallest unit.
// At 100, a transaction of 250 virtual bytes comes to 100 * 250 / 1000 = 25 units. The help passes
// them through FormatMoney, so the user sees a coin amount and not this integer.
constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{100};
// 3000 per 1000 virtual bytes is 3 units per virtual byte, thirty times the relay rates around it.
constexpr CAmount DUST_RELAY_TX_FEE{3000};
constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{100};
constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};
constexpr unsigned DEFAULT_MAX_DATACARRIER_BYTES{100000};
// In weight units, not bytes. The reserved weight below comes out of the same budget: 4000000 -
// 8000 leaves 3992000 for the other transactions of a block when both defaults apply.
constexpr unsigned DEFAULT_BLOCK_MAX_WEIGHT{4000000};
constexpr unsigned DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
constexpr int DEFAULT_RPC_SERVER_TIMEOUT{30};
constexpr int DEFAULT_RPC_THREADS{16};
constexpr int DEFAULT_RPC_WORK_QUEUE{64};
constexpr const char* CURRENCY_UNIT{"VTR"};

// Joins the parts with ", " and returns an empty string for an empty list. The separator depends
// on whether any text has been written yet, not on the position, so empty parts at the front
// vanish: {"", "a"} gives "a". An empty part further on keeps its separators: {"a", "", "b"} gives
// "a, , b".
std::string JoinTexts(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

} // namespace

// Registers the name, help text, flags and category of each option, and reads none of the values;
// other code, such as the network phases, looks them up later. It must therefore run before the
// command line and the configuration file are parsed against the table. Options meant for the user
// go straight to AddArg, while names accepted without help gather in hidden_args and are handed
// over in one call at the end. can_listen_ipc decides whether -ipcbind exists at all.
void SetupServerArgs(ArgsManager& argsman, bool can_listen_ipc)
{
    using A = ArgsManager;
    // The base flag of the options added here; special handling is ORed onto it. DEBUG_HELP is
    // independent of the category: -dbbatchsize carries it under GENERAL, while -uacomment sits
    // under DEBUG without it. Choose the two separately when adding an option.
    constexpr uint32_t ANY{A::ANY_VALUE};
    const auto GENERAL{OptionsCategory::GENERAL};
    const auto CONNECTION{OptionsCategory::CONNECTION};
    const auto DEBUG{OptionsCategory::DEBUGGING};

    // Part of the table is filled by helpers: this one, init::AddLoggingArgs, the wallet interface
    // and SetupChainParamsBaseOptions. Look there too before giving a new option a name, since
    // they share this argsman.
    SetupHelpOptions(argsman);
    argsman.AddArg("-help-debug", "Print help message with debugging options and exit", ANY, DEBUG);

    init::AddLoggingArgs(argsman);

    // Parameters of all five chains are built here, whichever chain the node will run on, because
    // the help shows the defaults side by side. The base set supplies the RPC ports for -rpcport.
    // The full set below supplies the P2P ports, the assumed-valid block, the minimum chain work
    // and the consistency-check defaults. They are needed only while the texts are formatted and
    // go away when the function returns.
    const auto base_main{CreateBaseChainParams(ChainType::MAIN)};
    const auto base_test{CreateBaseChainParams(ChainType::TESTNET)};
    const auto base_test4{CreateBaseChainParams(ChainType::TESTNET4)};
    const auto base_signet{CreateBaseChainParams(ChainType::SIGNET)};
    const auto base_regtest{CreateBaseChainParams(ChainType::REGTEST)};
    const auto main_params{CreateChainParams(argsman, ChainType::MAIN)};
    const auto test_params{CreateChainParams(argsman, ChainType::TESTNET)};
    const auto test4_params{CreateChainParams(argsman, ChainType::TESTNET4)};
    const auto signet_params{CreateChainParams(argsman, ChainType::SIGNET)};
    const auto regtest_params{CreateChainParams(argsman, ChainType::REGTEST)};

    // Names that are accepted but get no help text. More are appended further down, so the list
    // must not be handed to argsman before the last of them is in.
    std::vector<std::string> hidden_args{"-dbcrashratio", "-forcecompactdb",
                                         // GUI options, accepted here so one configuration serves both programs.
                                         "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash",
                                         "-uiplatform"};

    argsman.AddArg("-version", "Print version and exit", ANY, GENERAL);
    // The text is passed directly and not through tinyformat::format, so the %s in it reaches the
    // user as written. If it were wrapped in format without escaping, that %s would be taken as a
    // specifier lacking an argument. The same holds for -blocknotify.
    argsman.AddArg("-alertnotify=<cmd>",
                   "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY, GENERAL);
    // The arguments follow the order of the chains named in the text: main, testnet3, testnet4,
    // signet. Regtest is left out although its parameters exist. When a chain is added, the text
    // and the argument list must grow together, because tinyformat checks the number of arguments
    // only when the call runs.
    argsman.AddArg("-assumevalid=<hex>",
                   tinyformat::format("If this block is in the chain assume that it and its ancestors are valid and "
                                      "potentially skip their script verification (0 to verify all, default: %s, "
                                      "testnet3: %s, testnet4: %s, signet: %s)",
                                      main_params->GetConsensus().hashDefaultAssumeValid.GetHex(),
                                      test_params->GetConsensus().hashDefaultAssumeValid.GetHex(),
                                      test4_params->GetConsensus().hashDefaultAssumeValid.GetHex(),
                                      signet_params->GetConsensus().hashDefaultAssumeValid.GetHex()),
                   ANY, GENERAL);
    argsman.AddArg("-blocksdir=<dir>", "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)",
                   ANY, GENERAL);
    argsman.AddArg("-blocksxor",
                   tinyformat::format("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be "
                                      "zeros for an existing blocksdir or when `-blocksxor=0` is set, and random for a "
                                      "freshly initialized blocksdir. (default: %u)",
                                      1),
                   ANY, GENERAL);
    // Listed under DEBUG with the debug flag, although it stands among the general options here;
    // the category argument decides the grouping, not the place in this function.
    argsman.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes",
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)",
                   ANY, GENERAL);
    argsman.AddArg("-blockreconstructionextratxn=<n>",
                   tinyformat::format("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                                      DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                   ANY, GENERAL);
    argsman.AddArg("-blocksonly",
                   tinyformat::format("Whether to reject transactions from network peers. Disables automatic broadcast "
                                      "and rebroadcast of transactions, unless the source peer has the 'forcerelay' "
                                      "permission. RPC transactions are not affected. (default: %u)",
                                      0),
                   ANY, GENERAL);
    argsman.AddArg("-coinstatsindex",
                   tinyformat::format("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)", 0), ANY,
                   GENERAL);
    // The counterpart of -includeconf: this one works only from the command line, because the file
    // it names must be known before that file can be read, and -includeconf works only from inside
    // a configuration file.
    argsman.AddArg("-conf=<file>",
                   tinyformat::format("Specify path to read-only configuration file. Relative paths will be prefixed by "
                                      "datadir location (only useable from command line, not configuration file) "
                                      "(default: %s)",
                                      CONFIG_FILE_NAME),
                   ANY, GENERAL);
    // The one option here with NO_NEGATION: a negated data directory would leave the node without
    // a place to work in. Options whose help offers a -no form, such as -nosettings, -noconnect or
    // -noproxy, must not carry this flag.
    argsman.AddArg("-datadir=<dir>", "Specify data directory", ANY | A::NO_NEGATION, GENERAL);
    argsman.AddArg("-dbbatchsize",
                   tinyformat::format("Maximum database write batch size in bytes (default: %u)", DEFAULT_DB_BATCH_SIZE_BYTES),
                   ANY | A::DEBUG_HELP, GENERAL);
    // The default is computed by a call and not by a constant of this file, so the printed number
    // follows that function. It returns bytes, and the shift by 20 divides by 1048576 and rounds
    // down: 471859200 bytes would be shown as 450 MiB. The minimum is already in MiB and is
    // printed unshifted.
    argsman.AddArg("-dbcache=<n>",
                   tinyformat::format("Maximum database cache size <n> MiB (minimum %d, default: %d). Make sure you have "
                                      "enough RAM.",
                                      MIN_DB_CACHE_MIB, node::GetDefaultDbCacheBytes() >> 20),
                   ANY, GENERAL);
    argsman.AddArg("-includeconf=<file>",
                   "Specify additional configuration file, relative to the -datadir path (only useable from "
                   "configuration file, not command line)",
                   ANY, GENERAL);
    argsman.AddArg("-allowignoredconf",
                   tinyformat::format("For backwards compatibility, treat an unused %s file in the datadir as a warning, "
                                      "not an error.",
                                      CONFIG_FILE_NAME),
                   ANY, GENERAL);
    argsman.AddArg("-loadblock=<file>", "Imports blocks from external file on startup", ANY, GENERAL);
    argsman.AddArg("-maxmempool=<n>",
                   tinyformat::format("Keep the transaction memory pool below <n> megabytes (default: %u)",
                                      DEFAULT_MAX_MEMPOOL_SIZE_MB),
                   ANY, GENERAL);
    argsman.AddArg("-mempoolexpiry=<n>",
                   tinyformat::format("Do not keep transactions in the mempool longer than <n> hours (default: %u)",
                                      DEFAULT_MEMPOOL_EXPIRY_HOURS),
                   ANY, GENERAL);
    // Formatted like -assumevalid, with the same four chains in the same order, but flagged for
    // the debug help.
    argsman.AddArg("-minimumchainwork=<hex>",
                   tinyformat::format("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, "
                                      "testnet4: %s, signet: %s)",
                                      main_params->GetConsensus().nMinimumChainWork.GetHex(),
                                      test_params->GetConsensus().nMinimumChainWork.GetHex(),
                                      test4_params->GetConsensus().nMinimumChainWork.GetHex(),
                                      signet_params->GetConsensus().nMinimumChainWork.GetHex()),
                   ANY | A::DEBUG_HELP, GENERAL);
    // One number covers three cases. 0 picks the count automatically, a positive value asks for
    // that many threads with the maximum at 15, and a negative one counts cores to leave free, so
    // -par=-2 leaves two cores unused. The reader must therefore treat the value as signed.
    argsman.AddArg("-par=<n>",
                   tinyformat::format("Set the number of script verification threads (0 = auto, up to %d, <0 = leave "
                                      "that many cores free, default: %d)",
                                      MAX_SCRIPTCHECK_THREADS, 0),
                   ANY, GENERAL);
    argsman.AddArg("-persistmempool",
                   tinyformat::format("Whether to save the mempool on shutdown and load on restart (default: %u)", 1),
                   ANY, GENERAL);
    // Chooses only the format in which mempool.dat is written; whether the file is saved and
    // loaded at all is up to -persistmempool.
    argsman.AddArg("-persistmempoolv1",
                   tinyformat::format("Whether a mempool.dat file created by -persistmempool or the savemempool RPC "
                                      "will be written in the legacy format (version 1) or the current format "
                                      "(version 2). (default: %u)",
                                      0),
                   ANY, GENERAL);
    // The base directory differs from that of -conf and -settings: a relative pid path is placed
    // under the data directory of the chosen chain, while those two are placed under the data
    // directory itself.
    argsman.AddArg("-pid=<file>",
                   tinyformat::format("Specify pid file. Relative paths will be prefixed by a net-specific datadir "
                                      "location. (default: %s)",
                                      VELTRIX_PID_FILENAME),
                   ANY, GENERAL);
    // The number is a mode as well as a size. 0 turns pruning off and 1 allows deletion only
    // through the RPC, so 1 does not mean one MiB. From 550 on it is a target in MiB: -prune=550
    // aims at 550 * 1048576 = 576716800 bytes of block files.
    argsman.AddArg("-prune=<n>",
                   "Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the "
                   "pruneblockchain RPC to be called to delete specific blocks and enables automatic pruning of old "
                   "blocks if a target size in MiB is provided. This mode is incompatible with -txindex. Warning: "
                   "Reverting this setting requires re-downloading the entire blockchain. (default: 0 = disable "
                   "pruning blocks, 1 = allow manual pruning via RPC, >=550 = automatically prune block files to stay "
                   "under the specified target size in MiB)",
                   ANY, GENERAL);
    // The wider of the two rebuilds: it discards the block index, the chain state and the active
    // optional indexes. -reindex-chainstate keeps the block index and redoes only the chain state.
    // Both rebuild from the blk*.dat files, so those have to be present.
    argsman.AddArg("-reindex",
                   "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. Also "
                   "wipe and rebuild other optional indexes that are active.",
                   ANY, GENERAL);
    argsman.AddArg("-reindex-chainstate",
                   "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo snapshot "
                   "was loaded, its chainstate will be wiped as well.",
                   ANY, GENERAL);
    // Two file names fill this text, and their order matters: first the configuration file that
    // users should edit, then the default name of this settings file, which the program writes
    // itself.
    argsman.AddArg("-settings=<file>",
                   tinyformat::format("Specify path to dynamic settings data file. Can be disabled with -nosettings. File "
                                      "is written at runtime and not meant to be edited by users (use %s instead for "
                                      "custom settings). Relative paths will be prefixed by datadir location. "
                                      "(default: %s)",
                                      CONFIG_FILE_NAME, "settings.json"),
                   ANY, GENERAL);
    argsman.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, GENERAL);
    argsman.AddArg("-shutdownnotify=<cmd>", "Execute command immediately before beginning shutdown.", ANY, GENERAL);
    argsman.AddArg("-txindex",
                   tinyformat::format("Maintain a full transaction index, used by the getrawtransaction rpc call "
                                      "(default: %u)",
                                      0),
                   ANY, GENERAL);
    argsman.AddArg("-txospenderindex",
                   tinyformat::format("Maintain a transaction output spender index, used by the gettxspendingprevout "
                                      "rpc call (default: %u)",
                                      0),
                   ANY, GENERAL);
    // Only the first part is a format string. The sentence about a missing <type> is appended
    // afterwards, outside the call. The list of types is fetched at run time, so a new filter type
    // shows up without an edit here.
    argsman.AddArg("-blockfilterindex=<type>",
                   tinyformat::format("Maintain an index of compact filters by block (default: %s, values: %s).", "0",
                                      ListBlockFilterTypes()) +
                       " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                   ANY, GENERAL);

    // The 8 is written out here and again in the -maxconnections text as the separate limit for
    // manual connections; both have to change together. SECTION_ONLY marks this option, -bind,
    // -connect, -port, -rpcbind and -rpcport, whose addresses and ports belong to one particular
    // chain.
    argsman.AddArg("-addnode=<ip>",
                   tinyformat::format("Add a node to connect to and attempt to keep the connection open (see the "
                                      "addnode RPC help for more info). This option can be specified multiple times to "
                                      "add multiple nodes; connections are limited to %u at a time and are counted "
                                      "separately from the -maxconnections limit.",
                                      8),
                   ANY | A::SECTION_ONLY, CONNECTION);
    argsman.AddArg("-asmap=<file>",
                   "Specify asn mapping used for bucketing of the peers. Relative paths will be prefixed by the "
                   "net-specific datadir location. Use -asmap or -asmap=1 to use the map built into the program.",
                   ANY, CONNECTION);
    argsman.AddArg("-bantime=<n>",
                   tinyformat::format("Default duration (in seconds) of manually configured bans (default: %u)",
                                      DEFAULT_BANTIME_SECONDS),
                   ANY, CONNECTION);
    argsman.AddArg("-bind=<addr>[:<port>][=onion]",
                   tinyformat::format("Bind to given address and always listen on it (default: 0.0.0.0). Use "
                                      "[host]:port notation for IPv6. Append =onion to tag any incoming connections to "
                                      "that address and port as incoming Tor connections (default: "
                                      "127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, "
                                      "signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                                      main_params->GetDefaultP2PPort() + 1, test_params->GetDefaultP2PPort() + 1,
                                      test4_params->GetDefaultP2PPort() + 1, signet_params->GetDefaultP2PPort() + 1,
                                      regtest_params->GetDefaultP2PPort() + 1),
                   ANY | A::SECTION_ONLY, CONNECTION);
    argsman.AddArg("-cjdnsreachable",
                   tinyformat::format("If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses "
                                      "would lead us to the CJDNS network, see doc/cjdns.md) (default: %u)",
                                      0),
                   ANY, CONNECTION);
    argsman.AddArg("-connect=<ip>",
                   "Connect only to the specified node; -noconnect disables automatic connections (the rules for this "
                   "peer are the same as for -addnode). This option can be specified multiple times to connect to "
                   "multiple nodes.",
                   ANY | A::SECTION_ONLY, CONNECTION);
    // The default is written as prose because it is no fixed value: it depends on whether the node
    // listens and on -externalip and -proxy. -listen and -dnsseed are described in the same way.
    // When the code that works out one of these defaults changes, its sentence has to be adapted
    // by hand.
    argsman.AddArg("-discover",
                   "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY,
                   CONNECTION);
    // Covers only names the user gives in -addnode, -seednode and -connect. Asking the DNS seeds
    // for peer addresses is controlled by -dnsseed, and -forcednsseed makes that query happen even
    // when enough addresses are known.
    argsman.AddArg("-dns",
                   tinyformat::format("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", 1), ANY,
                   CONNECTION);
    argsman.AddArg("-dnsseed",
                   "Query for peer addresses via DNS lookup, if low on addresses (default: 1 unless -connect used or "
                   "-maxconnections=0)",
                   ANY, CONNECTION);
    argsman.AddArg("-externalip=<ip>", "Specify your own public address", ANY, CONNECTION);
    argsman.AddArg("-fixedseeds",
                   tinyformat::format("Allow fixed seeds if DNS seeds don't provide peers (default: %u)", 1), ANY,
                   CONNECTION);
    argsman.AddArg("-forcednsseed",
                   tinyformat::format("Always query for peer addresses via DNS lookup (default: %u)", 0), ANY,
                   CONNECTION);
    argsman.AddArg("-listen",
                   "Accept connections from outside (default: 1 if no -proxy, -connect or -maxconnections=0)", ANY,
                   CONNECTION);
    argsman.AddArg("-listenonion",
                   tinyformat::format("Automatically create Tor onion service (default: %d)", 1), ANY, CONNECTION);
    // Three limits meet in this text: the automatic connections set by <n>, the 8 manual ones and
    // the 64 short-lived connections of -privatebroadcast. The last two are literals and do not
    // follow <n>, so lowering <n> does not lower them.
    argsman.AddArg("-maxconnections=<n>",
                   tinyformat::format("Maintain at most <n> automatic connections to peers (default: %u). This limit "
                                      "does not apply to connections manually added via -addnode or the addnode RPC, "
                                      "which have a separate limit of %u. It does not apply to short-lived private "
                                      "broadcast connections either, which have a separate limit of %u.",
                                      DEFAULT_MAX_PEER_CONNECTIONS, 8, 64),
                   ANY, CONNECTION);
    argsman.AddArg("-maxreceivebuffer=<n>",
                   tinyformat::format("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)",
                                      DEFAULT_MAX_RECEIVE_BUFFER),
                   ANY, CONNECTION);
    argsman.AddArg("-maxsendbuffer=<n>",
                   tinyformat::format("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes "
                                      "(default: %u)",
                                      DEFAULT_MAX_SEND_BUFFER),
                   ANY, CONNECTION);
    // The suffix decides both the scale and the base. Without one, M applies: 500 means 500 * 1024
    // * 1024 = 524288000 bytes, while 500m means 500000000. The value is parsed before networking
    // starts, and StartNetwork receives it as plain bytes, with 0 again meaning no limit.
    argsman.AddArg("-maxuploadtarget=<n>",
                   tinyformat::format("Tries to keep outbound traffic under the given target per 24h. Limit does not "
                                      "apply to peers with 'download' permission or blocks created within past week. 0 "
                                      "= no limit (default: %s). Optional suffix units [k|K|m|M|g|G|t|T] (default: M). "
                                      "Lowercase is 1000 base while uppercase is 1024 base",
                                      "0M"),
                   ANY, CONNECTION);
    // Overrides -proxy for onion peers only; without it they use the general proxy. -noonion
    // therefore differs from leaving the option out, since it switches that fallback off.
    argsman.AddArg("-onion=<ip:port>",
                   "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable "
                   "(default: -proxy). May be a local file path prefixed with 'unix:'.",
                   ANY, CONNECTION);
    argsman.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections", ANY,
                   CONNECTION);
    argsman.AddArg("-i2pacceptincoming",
                   tinyformat::format("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is "
                                      "not set.",
                                      1),
                   ANY, CONNECTION);
    // Builds the list of accepted names from GetNetworkNames, so the help follows the networks the
    // program knows. The separator is chosen before the name is appended: names "a" and "b" give
    // "a" and then "a, b". InitReachableNetworks applies the option in the first network phase.
    std::string onlynet_names;
    for (const auto& name : GetNetworkNames()) onlynet_names += (onlynet_names.empty() ? "" : ", ") + name;
    argsman.AddArg("-onlynet=<net>",
                   "Make automatic outbound connections only to network <net> (" + onlynet_names +
                       "). Inbound and manual connections are not affected by this option. It can be specified "
                       "multiple times to allow multiple networks.",
                   ANY, CONNECTION);
    argsman.AddArg("-v2transport",
                   tinyformat::format("Support v2 transport (default: %u)", 1), ANY, CONNECTION);
    argsman.AddArg("-peerbloomfilters",
                   tinyformat::format("Support filtering of blocks and transaction with bloom filters (default: %u)", 0),
                   ANY, CONNECTION);
    argsman.AddArg("-peerblockfilters",
                   tinyformat::format("Serve compact block filters to peers per BIP 157 (default: %u)", 0), ANY,
                   CONNECTION);
    argsman.AddArg("-txreconciliation",
                   tinyformat::format("Enable transaction reconciliations per BIP 330 (default: %d)", 0),
                   ANY | A::DEBUG_HELP, CONNECTION);
    argsman.AddArg("-port=<port>",
                   tinyformat::format("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, "
                                      "signet: %u, regtest: %u). Not relevant for I2P (see doc/i2p.md). If set to a "
                                      "value x, the default onion listening port will be set to x+1.",
                                      main_params->GetDefaultP2PPort(), test_params->GetDefaultP2PPort(),
                                      test4_params->GetDefaultP2PPort(), signet_params->GetDefaultP2PPort(),
                                      regtest_params->GetDefaultP2PPort()),
                   ANY | A::SECTION_ONLY, CONNECTION);
    argsman.AddArg("-proxy=<ip>[:<port>][=<network>]",
                   "Connect through SOCKS5 proxy, set -noproxy to disable (default: disabled). May be a local file "
                   "path prefixed with 'unix:' if the proxy supports it. The proxy applies to all networks unless a "
                   "network is appended with =<network> (ipv4, ipv6, tor or cjdns).",
                   ANY | A::VALUE_REQUIRED, CONNECTION);
    argsman.AddArg("-proxyrandomize",
                   tinyformat::format("Randomize credentials for every proxy connection. This enables Tor stream "
                                      "isolation (default: %u)",
                                      1),
                   ANY, CONNECTION);
    argsman.AddArg("-seednode=<ip>",
                   "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified "
                   "multiple times to connect to multiple nodes. During startup, seednodes will be tried before "
                   "dnsseeds.",
                   ANY, CONNECTION);
    argsman.AddArg("-networkactive", "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command",
                   ANY, CONNECTION);
    // In milliseconds, and for the attempt to connect. -peertimeout below is in seconds and
    // applies once a connection stands, so the same number means a thousand times longer there.
    argsman.AddArg("-timeout=<n>",
                   tinyformat::format("Specify socket connection timeout in milliseconds. If an initial attempt to "
                                      "connect is unsuccessful after this amount of time, drop it (minimum: 1, "
                                      "default: %d)",
                                      DEFAULT_CONNECT_TIMEOUT),
                   ANY, CONNECTION);
    argsman.AddArg("-peertimeout=<n>",
                   tinyformat::format("Specify a p2p connection timeout delay in seconds. After connecting to a peer, "
                                      "wait this amount of time before considering disconnection based on inactivity "
                                      "(minimum: 1, default: %d)",
                                      DEFAULT_PEER_CONNECT_TIMEOUT),
                   ANY | A::DEBUG_HELP, CONNECTION);
    // The default port appears twice, inside the address string and as the number for addresses
    // without a port. Both must be edited together, or the help contradicts itself.
    argsman.AddArg("-torcontrol=<ip>:<port>",
                   tinyformat::format("Tor control host and port to use if onion listening enabled (default: %s). If "
                                      "no port is specified, the default port of %i will be used.",
                                      "127.0.0.1:9051", 9051),
                   ANY, CONNECTION);
    // MASKED_VALUE marks options that carry credentials: this one, -rpcauth, -rpcpassword and
    // -rpcuser. A new option that takes a secret needs the flag as well.
    argsman.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", ANY | A::MASKED_VALUE,
                   CONNECTION);
    argsman.AddArg("-natpmp",
                   tinyformat::format("Use PCP or NAT-PMP to map the listening port (default: %u)", 1), ANY,
                   CONNECTION);
    // The permission names come from NetPermissions and are joined at run time, so a new
    // permission appears by itself. The default set in the next sentence is typed by hand and has
    // to be kept in step with the code that applies it.
    argsman.AddArg("-whitebind=<[permissions@]addr>",
                   "Bind to the given address and add permission flags to the peers connecting to it. Use "
                   "[host]:port notation for IPv6. Allowed permissions: " +
                       JoinTexts(NetPermissions::ToStrings(NetPermissionFlags::All)) +
                       ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). "
                       "Can be specified multiple times.",
                   ANY, CONNECTION);
    // Grants by the peer's address, while -whitebind grants by the local address the peer
    // connected to. "in" and "out" are understood only here, because a bound address sees nothing
    // but incoming connections.
    argsman.AddArg("-whitelist=<[permissions@]IP address or network>",
                   "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated "
                   "network (e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and "
                   "\"out\" control whether permissions apply to incoming connections and/or manual (default: "
                   "incoming only). Can be specified multiple times.",
                   ANY, CONNECTION);

    // The wallet contributes its own options through this interface, so this table needs no
    // knowledge of them.
    g_wallet_init_interface.AddWalletOptions(argsman);

    // Accepted and checked for syntax; this program has no ZeroMQ publisher.
    for (const char* zmq : {"-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubrawblock=<address>",
                            "-zmqpubrawtx=<address>", "-zmqpubsequence=<n>", "-zmqpubhashblockhwm=<n>",
                            "-zmqpubhashtxhwm=<n>", "-zmqpubrawblockhwm=<n>", "-zmqpubrawtxhwm=<n>",
                            "-zmqpubsequencehwm=<n>"}) {
        // Each name goes to hidden_args and not to AddArg, so a configuration that contains these
        // options is accepted while the help does not advertise them.
        hidden_args.emplace_back(zmq);
    }

    argsman.AddArg("-checkblocks=<n>",
                   tinyformat::format("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS),
                   ANY | A::DEBUG_HELP, DEBUG);
    // The level descriptions come from CHECK_LEVEL_TEXTS, but the range 0-4 is written by hand, so
    // adding a level means editing the range too.
    argsman.AddArg("-checklevel=<n>",
                   tinyformat::format("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                                      JoinTexts(CHECK_LEVEL_TEXTS), DEFAULT_CHECKLEVEL),
                   ANY | A::DEBUG_HELP, DEBUG);
    // The parameter is a yes or no, while the option is an interval, so true is shown as 1, a
    // check on every operation, and false as 0, no checks. Only main and regtest are shown.
    // -checkmempool derives its defaults in the same way, counted in transactions.
    argsman.AddArg("-checkblockindex",
                   tinyformat::format("Do a consistency check for the block tree, chainstate, and other validation data "
                                      "structures every <n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                                      main_params->GetConsistencyChecksByDefault() ? 1 : 0,
                                      regtest_params->GetConsistencyChecksByDefault() ? 1 : 0),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-checkaddrman=<n>",
                   tinyformat::format("Run addrman consistency checks every <n> operations. Use 0 to disable. "
                                      "(default: %u)",
                                      0),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-checkmempool=<n>",
                   tinyformat::format("Run mempool consistency checks every <n> transactions. Use 0 to disable. "
                                      "(default: %u, regtest: %u)",
                                      main_params->GetConsistencyChecksByDefault() ? 1 : 0,
                                      regtest_params->GetConsistencyChecksByDefault() ? 1 : 0),
                   ANY | A::DEBUG_HELP, DEBUG);
    // Removed options: still accepted so that start-up can warn about them.
    argsman.AddArg("-checkpoints", "", ANY, OptionsCategory::HIDDEN);
    argsman.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", ANY | A::DEBUG_HELP,
                   DEBUG);
    argsman.AddArg("-stopafterblockimport",
                   tinyformat::format("Stop running after importing blocks from disk (default: %u)", 0),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-stopatheight",
                   tinyformat::format("Stop running after reaching the given height in the main chain (default: %u)", 0),
                   ANY | A::DEBUG_HELP, DEBUG);
    // Kept for the wallet's coin selection only; acceptance into the mempool is governed by the
    // cluster limits. The same goes for -limitdescendantcount, so tuning either of them does not
    // change what the mempool takes in.
    argsman.AddArg("-limitancestorcount=<n>",
                   tinyformat::format("Deprecated setting to not accept transactions if number of in-mempool ancestors "
                                      "is <n> or more; replaced by cluster limits (see -limitclustercount) and only "
                                      "used by wallet for coin selection (default: %u)",
                                      DEFAULT_ANCESTOR_LIMIT),
                   ANY | A::DEBUG_HELP, DEBUG);
    // Accepted without effect, like -checkpoints: the empty help and the HIDDEN category keep this
    // name and the next out of the help, while old configurations that set them still start.
    argsman.AddArg("-limitancestorsize", "", ANY, OptionsCategory::HIDDEN);
    argsman.AddArg("-limitdescendantsize", "", ANY, OptionsCategory::HIDDEN);
    argsman.AddArg("-limitdescendantcount=<n>",
                   tinyformat::format("Deprecated setting to not accept transactions if any ancestor would have <n> or "
                                      "more in-mempool descendants; replaced by cluster limits (see "
                                      "-limitclustercount) and only used by wallet for coin selection (default: %u)",
                                      DEFAULT_DESCENDANT_LIMIT),
                   ANY | A::DEBUG_HELP, DEBUG);
    // Joins the test option names with the same separator as JoinTexts, so an option added to
    // TEST_OPTION_TEXTS is documented without a change here. With an empty list the sentence would
    // end right after "include : ".
    std::string test_doc;
    for (const auto& t : TEST_OPTION_TEXTS) test_doc += (test_doc.empty() ? "" : ", ") + t;
    argsman.AddArg("-test=<option>",
                   "Pass a test-only option. Options include : " + test_doc + ".", ANY | A::DEBUG_HELP, DEBUG);
    // The default and the maximum are both 64, so the option can only tighten the limit. The
    // maximum is a literal, separate from DEFAULT_CLUSTER_LIMIT, and does not move when that
    // constant changes.
    argsman.AddArg("-limitclustercount=<n>",
                   tinyformat::format("Do not accept transactions into mempool which are directly or indirectly "
                                      "connected to <n> or more other unconfirmed transactions (default: %u, maximum: "
                                      "%u)",
                                      DEFAULT_CLUSTER_LIMIT, 64),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-limitclustersize=<n>",
                   tinyformat::format("Do not accept transactions whose virtual size with all in-mempool connected "
                                      "transactions exceeds <n> kilobytes (default: %u)",
                                      DEFAULT_CLUSTER_SIZE_LIMIT_KVB),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-capturemessages", "Capture all P2P messages to disk", ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-mocktime=<n>", "Replace actual time with " + std::string{"UNIX epoch time"} + " (default: 0)",
                   ANY | A::DEBUG_HELP, DEBUG);
    // One budget shared by two caches: <n> is the sum of the signature cache and the script
    // execution cache, not the size of each.
    argsman.AddArg("-maxsigcachesize=<n>",
                   tinyformat::format("Limit sum of signature cache and script execution cache sizes to <n> MiB "
                                      "(default: %u)",
                                      DEFAULT_MAX_SIG_CACHE_MIB),
                   ANY | A::DEBUG_HELP, DEBUG);
    // In seconds: with 86400, a node whose best block is more than 24 hours old is still
    // considered to be in initial download.
    argsman.AddArg("-maxtipage=<n>",
                   tinyformat::format("Maximum tip age in seconds to consider node in initial block download "
                                      "(default: %u)",
                                      DEFAULT_MAX_TIP_AGE_SECONDS),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-printpriority",
                   tinyformat::format("Log transaction fee rate in %s/kvB when mining blocks (default: %u)",
                                      CURRENCY_UNIT, 0),
                   ANY | A::DEBUG_HELP, DEBUG);
    // Repeatable in effect: InitNetworkProxies collects the -uacomment values into strSubVersion,
    // the user agent that peers see in the version message.
    argsman.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", ANY, DEBUG);

    SetupChainParamsBaseOptions(argsman);

    const auto RELAY{OptionsCategory::NODE_RELAY};
    argsman.AddArg("-acceptnonstdtxn",
                   tinyformat::format("Relay and mine \"non-standard\" transactions (test networks only; default: %u)", 0),
                   ANY | A::DEBUG_HELP, RELAY);
    // Formatted with %s because FormatMoney returns text, not a number. The other fee options
    // below do likewise, and they share CURRENCY_UNIT so that the unit reads the same throughout.
    argsman.AddArg("-incrementalrelayfee=<amt>",
                   tinyformat::format("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and "
                                      "replacement policy. (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(DEFAULT_INCREMENTAL_RELAY_FEE)),
                   ANY | A::DEBUG_HELP, RELAY);
    argsman.AddArg("-dustrelayfee=<amt>",
                   tinyformat::format("Fee rate (in %s/kvB) used to define dust, the value of an output such that it "
                                      "will cost more than its value in fees at this fee rate to spend it. (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(DUST_RELAY_TX_FEE)),
                   ANY | A::DEBUG_HELP, RELAY);
    // The first %s takes a whole phrase with its own "; " at the end, so the bracket reads
    // "(regtest only; default: 0)". Drop the phrase and the separator goes with it.
    argsman.AddArg("-acceptstalefeeestimates",
                   tinyformat::format("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are "
                                      "considered stale if they are %s hours old",
                                      "regtest only; ", 0, "60"),
                   ANY | A::DEBUG_HELP, DEBUG);
    argsman.AddArg("-bytespersigop",
                   tinyformat::format("Equivalent bytes per sigop in transactions for relay and mining (default: %u)",
                                      DEFAULT_BYTES_PER_SIGOP),
                   ANY, RELAY);
    argsman.AddArg("-datacarrier",
                   tinyformat::format("Relay and mine data carrier transactions (default: %u)", 1), ANY, RELAY);
    // The limit applies to the sum over a transaction's data outputs and not to each one: scripts
    // of 60000 and 40000 bytes together just reach the default of 100000, and one more byte
    // exceeds it. It matters only while -datacarrier is on.
    argsman.AddArg("-datacarriersize",
                   tinyformat::format("Relay and mine transactions whose data-carrying raw scriptPubKeys in aggregate "
                                      "are of this size or less, allowing multiple outputs (default: %u)",
                                      DEFAULT_MAX_DATACARRIER_BYTES),
                   ANY, RELAY);
    argsman.AddArg("-permitbaremultisig",
                   tinyformat::format("Relay transactions creating non-P2SH multisig outputs (default: %u)", 1), ANY,
                   RELAY);
    argsman.AddArg("-minrelaytxfee=<amt>",
                   tinyformat::format("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining "
                                      "and transaction creation (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(DEFAULT_MIN_RELAY_TX_FEE)),
                   ANY, RELAY);
    // These connections are counted apart from the normal ones, against the limit of 64 named
    // under -maxconnections. The path covers only sendrawtransaction; wallet transactions still go
    // the usual way.
    argsman.AddArg("-privatebroadcast",
                   tinyformat::format("Broadcast transactions submitted via the sendrawtransaction RPC using short-lived "
                                      "connections through the Tor or I2P networks, without putting them in the "
                                      "mempool first. Transactions submitted through the wallet are not affected by "
                                      "this option (default: %u)",
                                      0),
                   ANY, RELAY);
    argsman.AddArg("-whitelistforcerelay",
                   tinyformat::format("Add 'forcerelay' permission to whitelisted peers with default permissions. This "
                                      "will relay transactions even if the transactions were already in the mempool. "
                                      "(default: %d)",
                                      0),
                   ANY, RELAY);
    argsman.AddArg("-whitelistrelay",
                   tinyformat::format("Add 'relay' permission to whitelisted peers with default permissions. This will "
                                      "accept relayed transactions even when not relaying transactions (default: %d)",
                                      1),
                   ANY, RELAY);

    const auto BLOCK{OptionsCategory::BLOCK_CREATION};
    argsman.AddArg("-blockmaxweight=<n>",
                   tinyformat::format("Set maximum BIP141 block weight (default: %d)", DEFAULT_BLOCK_MAX_WEIGHT),
                   ANY | A::DEBUG_HELP, BLOCK);
    // Reserved out of the maximum weight of a block, so raising it leaves less room for ordinary
    // transactions. Setting it below what the mining software really adds would risk a block over
    // the limit.
    argsman.AddArg("-blockreservedweight=<n>",
                   tinyformat::format("Reserve space for the fixed-size block header plus the largest coinbase "
                                      "transaction the mining software may add to the block. Only affects mining RPC "
                                      "clients (default: %d).",
                                      DEFAULT_BLOCK_RESERVED_WEIGHT),
                   ANY, BLOCK);
    argsman.AddArg("-blockmintxfee=<amt>",
                   tinyformat::format("Set lowest fee rate (in %s/kvB) for transactions to be included in block "
                                      "creation. (default: %s)",
                                      CURRENCY_UNIT, FormatMoney(DEFAULT_BLOCK_MIN_TX_FEE)),
                   ANY, BLOCK);
    argsman.AddArg("-blockversion=<n>", "Override block version to test forking scenarios", ANY | A::DEBUG_HELP,
                   BLOCK);

    const auto RPC{OptionsCategory::RPC_SERVER};
    argsman.AddArg("-rest", tinyformat::format("Accept public REST requests (default: %u)", 0), ANY, RPC);
    argsman.AddArg("-rpcallowip=<ip>",
                   "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. "
                   "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all "
                   "ipv4 (0.0.0.0/0), or all ipv6 (::/0). This option can be specified multiple times",
                   ANY, RPC);
    argsman.AddArg("-rpcauth=<userpw>",
                   "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in "
                   "the format: <USERNAME>:<SALT>$<HASH>. RPC clients connect using rpcuser=<USERNAME>/rpcpassword="
                   "<PASSWORD> pair of arguments. This option can be specified multiple times",
                   ANY | A::MASKED_VALUE, RPC);
    // Two options work together: without -rpcallowip this address is ignored and the server stays
    // on the loopback addresses. A port given here wins over -rpcport.
    argsman.AddArg("-rpcbind=<addr>[:port]",
                   "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to "
                   "untrusted networks such as the public internet! This option is ignored unless -rpcallowip is "
                   "also passed. Port is optional and overrides -rpcport. Use [host]:port notation for IPv6. This "
                   "option can be specified multiple times (default: 127.0.0.1 and ::1 i.e., localhost)",
                   ANY | A::SECTION_ONLY, RPC);
    argsman.AddArg("-rpcdoccheck",
                   tinyformat::format("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect "
                                      "(default: %u)",
                                      0),
                   ANY | A::DEBUG_HELP, RPC);
    argsman.AddArg("-rpccookiefile=<loc>",
                   "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
                   "(default: data dir)",
                   ANY, RPC);
    argsman.AddArg("-rpccookieperms=<readable-by>",
                   "Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] (default: "
                   "owner [via umask 0077])",
                   ANY, RPC);
    argsman.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", ANY | A::MASKED_VALUE, RPC);
    // The ports come from the base parameters, unlike the P2P ports of -port, which come from the
    // full ones. The argument order again follows the chain names in the text.
    argsman.AddArg("-rpcport=<port>",
                   tinyformat::format("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: "
                                      "%u, signet: %u, regtest: %u)",
                                      base_main->GetRpcPort(), base_test->GetRpcPort(), base_test4->GetRpcPort(),
                                      base_signet->GetRpcPort(), base_regtest->GetRpcPort()),
                   ANY | A::SECTION_ONLY, RPC);
    argsman.AddArg("-rpcservertimeout=<n>",
                   tinyformat::format("Timeout during HTTP requests (default: %d)", DEFAULT_RPC_SERVER_TIMEOUT),
                   ANY | A::DEBUG_HELP, RPC);
    argsman.AddArg("-rpcthreads=<n>",
                   tinyformat::format("Set the number of threads to service RPC calls (default: %d)", DEFAULT_RPC_THREADS),
                   ANY, RPC);
    argsman.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", ANY | A::MASKED_VALUE, RPC);
    // Several lists for one user narrow each other: a list with x and y and another with y and z
    // leave only y. Adding a second line therefore never grants more calls.
    argsman.AddArg("-rpcwhitelist=<whitelist>",
                   "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in "
                   "the format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given "
                   "user, they are set-intersected. See -rpcwhitelistdefault documentation for information on default "
                   "whitelist behavior.",
                   ANY, RPC);
    // Being unset differs from being 1, which is why no plain default is printed. Unset, users
    // without a list are restricted only once some -rpcwhitelist exists; set to 1, they are
    // restricted even when there is none; set to 0, users without a list are not restricted.
    argsman.AddArg("-rpcwhitelistdefault",
                   "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any "
                   "-rpcwhitelist is set, the rpc server acts as if all rpc users are subject to empty-unless-otherwise-"
                   "specified whitelists. If rpcwhitelistdefault is set to 1 and no -rpcwhitelist is set, rpc server "
                   "acts as if all rpc users are subject to empty whitelists.",
                   ANY, RPC);
    argsman.AddArg("-rpcworkqueue=<n>",
                   tinyformat::format("Set the maximum depth of the work queue to service RPC calls (default: %d)",
                                      DEFAULT_RPC_WORK_QUEUE),
                   ANY | A::DEBUG_HELP, RPC);
    argsman.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, RPC);

    // Registered only by programs that can serve this socket. Otherwise this function leaves the
    // name out altogether, and it is not put among the hidden options either, so it is not quietly
    // accepted.
    if (can_listen_ipc) {
        argsman.AddArg("-ipcbind=<address>",
                       "Bind to Unix socket address and listen for incoming connections. Valid address values are "
                       "\"unix\" to listen on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to "
                       "specify a custom path. Can be specified multiple times to listen on multiple paths. Default "
                       "behavior is not to listen on any path. If relative paths are specified, they are interpreted "
                       "relative to the network data directory.",
                       ANY, OptionsCategory::IPC);
    }

    // A daemon cannot fork itself away on this platform; start-up refuses both.
    hidden_args.emplace_back("-daemon");
    hidden_args.emplace_back("-daemonwait");
    // Must stay after the last emplace_back on hidden_args, since names appended later would never
    // reach the table.
    argsman.AddHiddenArgs(hidden_args);
}
