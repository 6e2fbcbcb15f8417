// kernel::Context stands for the process-wide set-up that block and chain
// state code relies on: the SHA-256 routines chosen for this processor and
// the first strong seeding of the random source. The first context made in
// a process runs the set-up (exactly once, even with contexts made on
// several threads at a time); later ones and destruction do nothing.
//
// SanityChecks tests the operating system's random source; taking the
// context makes callers set up the random source first.
#ifndef VELTRIX_KERNEL_CONTEXT_H
#define VELTRIX_KERNEL_CONTEXT_H

#include <util/result.h>

namespace kernel {

struct Context {
    Context();
    ~Context() = default;
};

// Success, or "OS cryptographic RNG sanity check failure. Aborting.".
[[nodiscard]] util::Result<void> SanityChecks(const Context&);

} // namespace kernel

#endif // VELTRIX_KERNEL_CONTEXT_H
