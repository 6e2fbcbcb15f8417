// The text users see and type for destinations, private keys and extended
// keys: base58check addresses (key hash, script hash), bech32 (witness v0)
// and bech32m (v1..16) addresses, WIF private keys, and xpub/xprv texts.
//
// Prefixes and the human-readable part come from the chain parameters: the
// selected ones (Params()) unless a caller passes its own. DecodeDestination
// explains every rejection with a fixed message and, for bech32 texts, the
// positions of the faulty characters. Key decoders report failure only by an
// invalid result; private material is wiped from every buffer used.
// Stateless; any thread once the chain parameters are selected.
#ifndef VELTRIX_KEY_IO_H
#define VELTRIX_KEY_IO_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <vector>

class CChainParams;

CKey DecodeSecret(const std::string& str);
// key must be valid (fatal assertion otherwise).
std::string EncodeSecret(const CKey& key);

CExtKey DecodeExtKey(const std::string& str);
std::string EncodeExtKey(const CExtKey& extkey);
CExtPubKey DecodeExtPubKey(const std::string& str);
std::string EncodeExtPubKey(const CExtPubKey& extpubkey);

// Empty for destinations without an address.
std::string EncodeDestination(const CTxDestination& dest);

// A CNoDestination with an empty script on failure, with the reason in
// error_msg (empty on success); error_locations, when given, receives the
// bech32 error positions.
CTxDestination DecodeDestination(const std::string& str, const CChainParams& params, std::string& error_msg,
                                 std::vector<int>* error_locations = nullptr);
CTxDestination DecodeDestination(const std::string& str, std::string& error_msg,
                                 std::vector<int>* error_locations = nullptr);
CTxDestination DecodeDestination(const std::string& str);

bool IsValidDestinationString(const std::string& str, const CChainParams& params);
bool IsValidDestinationString(const std::string& str);

#endif // VELTRIX_KEY_IO_H
