// The process-wide selection of a network's chain parameters, and the
// reading of the options that tune the test networks (-signetchallenge,
// -signetseednode, -fastprune, -test=bip94, -testactivationheight,
// -vbparams) into the options of CChainParams::SigNet and ::RegTest.
//
// Start-up configuration calls SelectParams once, on the start-up thread,
// after the configuration file is read; from then on Params() is read from
// any thread without locking. A second selection invalidates references
// taken from the first.
#ifndef VELTRIX_CHAINPARAMS_H
#define VELTRIX_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

// Selects the base parameters, then the chain parameters built from the
// process's option manager. A bad test-network option throws
// std::runtime_error with its message; the base parameters and the config
// section are switched by then, the previous chain parameters stay.
void SelectParams(ChainType chain);

// The selected chain parameters; stops the process before any selection.
const CChainParams& Params();

// The parameters of that network with its options read from args; throws
// std::runtime_error for a bad option value.
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain);

// Fill options from -signetseednode and -signetchallenge; throw
// std::runtime_error for a bad value.
void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options);
// Fill options from -fastprune, -test=bip94, -testactivationheight and
// -vbparams; throw std::runtime_error for a bad value.
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);

#endif // VELTRIX_CHAINPARAMS_H
