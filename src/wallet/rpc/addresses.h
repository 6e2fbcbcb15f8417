// Definitions of the address, label and address-information commands.
#ifndef VELTRIX_WALLET_RPC_ADDRESSES_H
#define VELTRIX_WALLET_RPC_ADDRESSES_H

class RPCHelpMan;

namespace wallet {

RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan keypoolrefill();
RPCHelpMan setlabel();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan getaddressinfo();
RPCHelpMan listaddressgroupings();
RPCHelpMan walletdisplayaddress();

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_ADDRESSES_H
