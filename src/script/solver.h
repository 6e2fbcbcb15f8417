// The standard templates of output scripts: ClassifyScript is the one
// matcher every caller uses (addresses, signing, JSON, policy, wallet,
// descriptors), and the two templates built from raw keys.
//
// ClassifyScript tests fixed sizes and bytes first and walks opcodes only for
// null data and bare multisig. Pure functions; any thread.
#ifndef VELTRIX_SCRIPT_SOLVER_H
#define VELTRIX_SCRIPT_SOLVER_H

#include <pubkey.h>
#include <script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Values are positions; the order is part of the interface.
enum class TxoutType {
    NONSTANDARD,
    ANCHOR,
    PUBKEY,
    PUBKEYHASH,
    SCRIPTHASH,
    MULTISIG,
    NULL_DATA,
    WITNESS_V0_SCRIPTHASH,
    WITNESS_V0_KEYHASH,
    WITNESS_V1_TAPROOT,
    WITNESS_UNKNOWN,
};

// "nonstandard", "pubkeyhash", ...; a value outside the enumeration is fatal.
std::string TxoutTypeToString(TxoutType t);

// The template of scriptPubKey and its solutions (cleared first): the key,
// the hash or program, [m] keys [n] for multisig, [version] program for an
// unknown witness version; none for NONSTANDARD, ANCHOR and NULL_DATA.
TxoutType ClassifyScript(const CScript& scriptPubKey, std::vector<std::vector<unsigned char>>& vSolutionsRet);

CScript GetScriptForRawPubKey(const CPubKey& pubkey);
// Counts are not checked here: callers keep 1 <= nRequired <= keys <= 20.
CScript GetScriptForMultisig(int nRequired, const std::vector<CPubKey>& keys);

// The tapscript threshold form "k1 CHECKSIG k2 CHECKSIGADD ... t NUMEQUAL":
// the threshold and views of the 32-byte keys into script, which must
// outlive the result.
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script);

#endif // VELTRIX_SCRIPT_SOLVER_H
