// The base parameters of a network: what a program needs to know about the
// chosen network without building its full chain parameters, namely its
// default JSON-RPC port and the data subdirectory that holds its files. The
// JSON-RPC client selects only these; the node selects them together with
// the chain parameters (SelectParams in chainparams.h).
//
// The selection is made once on the start-up thread before other threads
// exist; afterwards BaseParams() is read from any thread without locking.
// A second selection invalidates references taken from the first.
#ifndef VELTRIX_CHAINPARAMSBASE_H
#define VELTRIX_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

class CChainBaseParams
{
public:
    CChainBaseParams(std::string data_dir_name, uint16_t rpc_port)
        : nRpcPort{rpc_port}, dataDirName{std::move(data_dir_name)} {}

    uint16_t GetRpcPort() const { return nRpcPort; }
    // Empty for main: its data lives in the data directory itself.
    const std::string& GetDataDirName() const { return dataDirName; }

private:
    uint16_t nRpcPort;
    std::string dataDirName;
};

// A ChainType outside the five networks stops the process.
std::unique_ptr<CChainBaseParams> CreateBaseChainParams(ChainType chain);

// Registers the options that choose the network and tune the test networks.
void SetupChainParamsBaseOptions(ArgsManager& argsman);

// The selected base parameters; stops the process before any selection.
const CChainBaseParams& BaseParams();

// Replaces the selected base parameters and makes the process's option
// manager read that network's section of the configuration file.
void SelectBaseParams(ChainType chain);

#endif // VELTRIX_CHAINPARAMSBASE_H
