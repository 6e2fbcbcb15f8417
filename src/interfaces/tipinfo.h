// What start-up knows of the chain when it finishes: the tip, the best
// header and the verification progress. Filled by AppInitMain for a caller
// that shows them (the GUI's splash screen); plain data.
#ifndef VELTRIX_INTERFACES_TIPINFO_H
#define VELTRIX_INTERFACES_TIPINFO_H

#include <cstdint>

namespace interfaces {

struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    // Written only when a best header exists.
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

} // namespace interfaces

#endif // VELTRIX_INTERFACES_TIPINFO_H
