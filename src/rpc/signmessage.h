// Signing a message with a private key and verifying such a signature
// against a key-hash address, without a wallet.
#ifndef VELTRIX_RPC_SIGNMESSAGE_H
#define VELTRIX_RPC_SIGNMESSAGE_H

class CRPCTable;

// Appends verifymessage and signmessagewithprivkey under "util".
void RegisterSignMessageRPCCommands(CRPCTable& t);

#endif // VELTRIX_RPC_SIGNMESSAGE_H
