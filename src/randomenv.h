// Snapshots of the process environment for the strong random source. They
// add unpredictability on top of the operating system and the processor; none
// of it is trusted to be secret on its own.
//
// Thread-safe: each call writes only to the caller's hasher.
#ifndef VELTRIX_RANDOMENV_H
#define VELTRIX_RANDOMENV_H

#include <crypto/sha512.h>

// What changes from call to call: clocks and fresh addresses (48 bytes).
void RandAddDynamicEnv(CSHA512& hasher);

// What stays for the life of the process: the build, the processor's CPUID
// description, the host name, the environment strings and the process and
// thread ids.
void RandAddStaticEnv(CSHA512& hasher);

#endif // VELTRIX_RANDOMENV_H
