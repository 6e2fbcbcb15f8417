// For the rows that run our nodes on the test rig: the signing context and a
// logger that writes nowhere, once per process; regtest, on every call.
#ifndef VELTRIX_BENCH_P2P_BENCH_H
#define VELTRIX_BENCH_P2P_BENCH_H

#include <chainparams.h>
#include <key.h>
#include <logging.h>

namespace benchp2p {

inline void Setup()
{
    static const bool once{[] {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
        return true;
    }()};
    (void)once;
    // Other rows select other chains.
    SelectParams(ChainType::REGTEST);
}

} // namespace benchp2p

#endif // VELTRIX_BENCH_P2P_BENCH_H
