// The wallet's RPC command table, and the definitions of the commands that
// create, load, unload, list and describe wallets.
//
// The table has a fixed row for every wallet command, in registration order;
// a row without a definition yet stays out of WalletRpcCommands, so its name
// is unknown to the node. The live entries are built once, on the first call
// (concurrent first calls wait for it), and never change; the loader
// registers a copy of each whose actor hands the command the loader's
// wallet context in the request.
#ifndef VELTRIX_WALLET_RPC_WALLET_H
#define VELTRIX_WALLET_RPC_WALLET_H

#include <span>

class CRPCCommand;
class RPCHelpMan;

namespace wallet {

struct WalletRpcRow {
    const char* category;
    const char* name;
    // Null until the command is built.
    RPCHelpMan (*builder)();
};

// All rows, live or not, in table order.
std::span<const WalletRpcRow> WalletRpcRows();
// The entries of the live rows, in table order.
std::span<const CRPCCommand> WalletRpcCommands();

RPCHelpMan createwallet();
RPCHelpMan loadwallet();
RPCHelpMan unloadwallet();
RPCHelpMan listwallets();
RPCHelpMan listwalletdir();
RPCHelpMan getwalletinfo();
RPCHelpMan setwalletflag();
RPCHelpMan migratewallet();
RPCHelpMan gethdkeys();
RPCHelpMan createwalletdescriptor();
RPCHelpMan simulaterawtransaction();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_WALLET_H
