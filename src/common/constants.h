// Two read-only values fixed while the process starts, before main() does
// any work of its own, and shared by the whole program.
//
// Thread-safe: written during static initialisation, only read afterwards.
#ifndef VELTRIX_COMMON_CONSTANTS_H
#define VELTRIX_COMMON_CONSTANTS_H

#include <chrono>
#include <string>

// Opens every message hash that message signing signs and verification
// checks, serialized as a byte string (length 0x18, then its 24 bytes). No
// terminating zero belongs to it.
extern const std::string MessageSigningMagic;

// When the process started, by the steady clock (never shown as a calendar
// time); the uptime counts from here, unaffected by wall-clock or mock time.
extern const std::chrono::steady_clock::time_point g_process_start_time;

#endif // VELTRIX_COMMON_CONSTANTS_H
