// The warnings the chain state raises through its notifications.
#ifndef VELTRIX_KERNEL_WARNING_H
#define VELTRIX_KERNEL_WARNING_H

namespace kernel {
enum class Warning {
    UNKNOWN_RULES_ACTIVATED = 0,
    INVALID_CHAIN_AHEAD = 1,
};
} // namespace kernel

#endif // VELTRIX_KERNEL_WARNING_H
