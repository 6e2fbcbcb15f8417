// Process-wide services from the operating system: process set-up at program
// start, the machine's processor count and memory, the process's uptime, and
// running a notification command through the shell.
//
// Thread-safe: nothing here keeps state but the start time, fixed before
// main() runs.
#ifndef VELTRIX_COMMON_SYSTEM_H
#define VELTRIX_COMMON_SYSTEM_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Call first in every program's entry, before any option is read or thread
// started: files and directories we create are private to the user
// (umask 077), and a peer or child closing its end of a socket or pipe is an
// error to handle, not a signal that ends the process (SIGPIPE ignored). An
// unusable locale in the environment is replaced by C.UTF-8 (LC_ALL).
void SetupEnvironment();

// Prepares the socket layer; true when sockets may be used. Nothing needs
// starting on this platform.
bool SetupNetworking();

// The number of processors this process may run on (its affinity mask),
// at least 1.
int GetNumCores();

// The machine's physical memory in bytes; empty when the system cannot say.
std::optional<uint64_t> GetTotalRAM();

// Time since the program started, by the plain steady clock (mock times do
// not move it).
std::chrono::steady_clock::duration GetUptime();

// Runs `command` through /bin/sh and blocks until it ends; its output goes
// wherever ours goes. Does nothing for an empty command. A command that does
// not exit with 0 (a shell killed by signal N counts as 128 + N, one that
// cannot be started as -1) is logged as a warning; nothing is reported to
// the caller. A command that is not valid UTF-8 or holds a zero byte is not
// run, only logged. Run it on a thread of its own.
void runCommand(const std::string& strCommand);

#endif // VELTRIX_COMMON_SYSTEM_H
