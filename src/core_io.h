// The text boundary of scripts, transactions, blocks and headers: assembly
// and the script language of the transaction editor, sighash names, hex
// decoding (with the choice between the legacy and witness transaction
// forms), and the JSON renderings of amounts, scripts and transactions.
//
// Decoders never throw for bad input: DecodeHexTx returns false and leaves
// its target untouched; the block and header decoders may leave theirs
// partly filled on false. ParseScriptString throws std::runtime_error with
// its message. TxToUniv raises NonFatalCheckError for a verbosity below
// SHOW_DETAILS or a fee out of range. Re-entrant; the lookup maps are built
// once under thread-safe static initialisation.
#ifndef VELTRIX_CORE_IO_H
#define VELTRIX_CORE_IO_H

#include <consensus/amount.h>
#include <util/result.h>

#include <functional>
#include <string>

class CBlock;
class CBlockHeader;
class CScript;
class CTransaction;
struct CMutableTransaction;
class CTxOut;
class CTxUndo;
class SigningProvider;
class UniValue;
class uint256;

// Detail levels of transaction JSON, lowest first.
enum class TxVerbosity {
    SHOW_IDS,
    SHOW_DETAILS,
    SHOW_DETAILS_WITH_PREVOUT,
};

// core_read.cpp
CScript ParseScriptString(const std::string& s);
[[nodiscard]] bool DecodeHexTx(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness = false,
                               bool try_witness = true);
[[nodiscard]] bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex_header);
[[nodiscard]] bool DecodeHexBlk(CBlock& block, const std::string& str_hex_blk);
util::Result<int> SighashFromStr(const std::string& sighash);

// core_write.cpp
UniValue ValueFromAmount(CAmount amount);
std::string FormatScript(const CScript& script);
std::string EncodeHexTx(const CTransaction& tx);
// Sighash names are decoded only when asked for (input scripts).
std::string ScriptToAsmStr(const CScript& script, bool fAttemptSighashDecode = false);
// "" for a byte without a name.
std::string SighashToStr(unsigned char sighash_type);
void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex = true, bool include_address = false,
                  const SigningProvider* provider = nullptr);
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex = true,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS,
              std::function<bool(const CTxOut&)> is_change_func = {});

#endif // VELTRIX_CORE_IO_H
