// The editing commands of veltrix-tx: each command-line word "name=value"
// changes the working transaction or fills a register, and `sign` adds
// signatures from the "privatekeys" and "prevtxs" registers. Every failure is
// a std::runtime_error whose message the program prints after "error: ".
// The register table and the signing context are process-wide: one thread
// only (the program's main thread, or one fuzzing thread).
#ifndef VELTRIX_TX_TOOL_H
#define VELTRIX_TX_TOOL_H

#include <consensus/tx_check.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class ArgsManager;
struct CMutableTransaction;

// Registers the command words under "Commands:" and "Register Commands:"
// so that the help lists them.
void SetupTxCommandHelp(ArgsManager& args);

// Runs one command word on tx. outpubkey, outmultisig and sign run inside a
// signing context that is released again whatever they do.
void ApplyTxCommand(CMutableTransaction& tx, const std::string& command);

// Empties the register table (a fresh run).
void ClearTxRegisters();

// The hex of a transaction as heavy as a whole block: every valid one is
// smaller, which leaves room for white space around it. Neither standard
// input nor a load= file may be larger.
inline constexpr size_t MAX_TX_INPUT_SIZE{2 * size_t{MAX_BLOCK_WEIGHT}};

// All of the stream, trimmed of white space; throws "error reading stdin"
// when the stream reports an error, and a message naming the limit when it
// holds more than MAX_TX_INPUT_SIZE bytes.
std::string ReadAllStdin(FILE* in = stdin);

// Trims the text, then reads it as an unsigned 32-bit decimal number; throws
// message + " '" + text + "'" otherwise.
uint32_t ParseTrimmedInt(const std::string& text, const std::string& message);

#endif // VELTRIX_TX_TOOL_H
