// A claimed TCP port on 127.0.0.1 for the targets that run the HTTP server
// in-process.
#ifndef VELTRIX_FUZZ_LOOPBACK_H
#define VELTRIX_FUZZ_LOOPBACK_H

#include <lib/ports.h>

using testlib::ClaimPort;

#endif // VELTRIX_FUZZ_LOOPBACK_H
