// Standardness: the node's relay policy on top of consensus. A transaction
// valid in a block can still be refused by the pool as non-standard.
//
// IsStandardTx judges the transaction's own shape and names the first rule
// it breaks; AreInputsStandard and IsWitnessStandard judge what it spends
// and how (they need the spent coins); the dust rules are shared with the
// ephemeral dust policy and the wallet.
//
// Pure functions without state; the caller holds whatever lock protects
// the coins view it passes.
#ifndef VELTRIX_POLICY_POLICY_H
#define VELTRIX_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <script/script.h>
#include <script/solver.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CCoinsViewCache;
class CTransaction;
class CTxOut;

// Transaction versions relayed; 3 carries the TRUC rules on top.
inline constexpr uint32_t TX_MIN_STANDARD_VERSION{1};
inline constexpr uint32_t TX_MAX_STANDARD_VERSION{3};
inline constexpr int32_t MAX_STANDARD_TX_WEIGHT{400000};
// Room for a 15-of-15 P2SH multisig spend with compressed keys.
inline constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE{1650};
// One dust output is tolerated, as ephemeral dust only.
inline constexpr unsigned int MAX_DUST_OUTPUTS_PER_TX{1};
inline constexpr unsigned int MAX_STANDARD_BARE_MULTISIG_KEYS{3};
inline constexpr unsigned int MAX_TX_LEGACY_SIGOPS{2500};
inline constexpr unsigned int MAX_P2SH_SIGOPS{15};
inline constexpr unsigned int MAX_STANDARD_P2WSH_SCRIPT_SIZE{3600};
inline constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEMS{100};
inline constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEM_SIZE{80};
inline constexpr unsigned int MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE{80};

// Option defaults.
inline constexpr bool DEFAULT_ACCEPT_DATACARRIER{true};
inline constexpr unsigned int MAX_OP_RETURN_RELAY{100000};
inline constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};
// Tovins per 1000 virtual bytes.
inline constexpr unsigned int DUST_RELAY_TX_FEE{3000};

// The flags of the policy script check and of sigop counting: every defined
// flag except SIGPUSHONLY.
inline constexpr script_verify_flags STANDARD_SCRIPT_VERIFY_FLAGS{0x1FFFDF};
static_assert(STANDARD_SCRIPT_VERIFY_FLAGS == (((script_verify_flags{1} << 21) - 1) & ~script_verify_flags{SCRIPT_VERIFY_SIGPUSHONLY}));

// Whether scriptPubKey is a standard output template; whichType is always
// set. Data-carrier size is judged by IsStandardTx, not here.
bool IsStandard(const CScript& scriptPubKey, TxoutType& whichType);

// The transaction's own shape. max_datacarrier_bytes absent: no data-carrier
// output is standard. On false, reason holds the reject reason.
bool IsStandardTx(const CTransaction& tx, const std::optional<unsigned>& max_datacarrier_bytes,
                  bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason);

// Whether every spent output is of a standard template and the P2SH redeem
// scripts stay within their sigop limit. Every spent coin must be in view.
bool AreInputsStandard(const CTransaction& tx, const CCoinsViewCache& mapInputs);
// The legacy sigop limit over scriptSigs and spent scripts. Not for a
// coinbase transaction.
bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& mapInputs);
// The P2WSH and Taproot witness limits of each input.
bool IsWitnessStandard(const CTransaction& tx, const CCoinsViewCache& mapInputs);
// Whether some input spends a witness output other than pay-to-anchor
// (directly or P2SH-wrapped): a witness-less such transaction may have had
// its witness stripped.
bool SpendsNonAnchorWitnessOutput(const CTransaction& tx, const CCoinsViewCache& prevouts);

// The value below which txout costs more to spend than it is worth at
// dust_relay_fee; 0 for an unspendable output.
CAmount GetDustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee);
bool IsDust(const CTxOut& txout, const CFeeRate& dust_relay_fee);
// Indices of the dust outputs, ascending.
std::vector<uint32_t> GetDust(const CTransaction& tx, const CFeeRate& dust_relay_fee);

#endif // VELTRIX_POLICY_POLICY_H
