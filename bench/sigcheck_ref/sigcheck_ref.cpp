// The reference row of bench/ibd_signatures.py: the signature checks of a
// chain's spending blocks done with bare libsecp256k1 on N threads.
//
// Usage: veltrix_sigcheck_ref BLOCKS_FILE THREADS
// BLOCKS_FILE has one block a line, "<flag> <hex>", in chain order from
// height 1; the inputs of blocks flagged 1 are checked. Every input there
// must be a P2WPKH or a P2TR key-path spend of an output made earlier in the
// file. The signature hashes are computed before the timer starts; the
// output is "<seconds> <signatures>", and the exit status is 1 if any
// signature fails.
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Check {
    bool schnorr;
    uint256 hash;
    std::vector<unsigned char> pubkey; // 33 bytes, or the 32-byte output key
    std::vector<unsigned char> sig;    // DER without the hash type, or 64 bytes
};

[[noreturn]] void Fail(const std::string& why)
{
    std::cerr << why << "\n";
    std::exit(2);
}

std::vector<Check> Collect(const char* path)
{
    std::ifstream in{path};
    if (!in) Fail("cannot open blocks file");
    std::map<COutPoint, CTxOut> outputs;
    std::vector<Check> checks;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields{line};
        int flagged;
        std::string hex;
        if (!(fields >> flagged >> hex)) Fail("bad line");
        const std::vector<unsigned char> raw{ParseHex(hex)};
        CBlock block;
        SpanReader{raw} >> TX_SER_WITH_WITNESS(block);
        for (const CTransactionRef& tx : block.vtx) {
            if (!tx->IsCoinBase() && flagged) {
                std::vector<CTxOut> spent;
                for (const CTxIn& in : tx->vin) {
                    const auto it{outputs.find(in.prevout)};
                    if (it == outputs.end()) Fail("spent output not in the file");
                    spent.push_back(it->second);
                }
                PrecomputedTransactionData txdata;
                txdata.Init(*tx, std::vector<CTxOut>{spent});
                for (unsigned i = 0; i < tx->vin.size(); ++i) {
                    const auto& stack{tx->vin[i].scriptWitness.stack};
                    int version;
                    std::vector<unsigned char> program;
                    if (!spent[i].scriptPubKey.IsWitnessProgram(version, program)) Fail("not a witness spend");
                    Check c;
                    if (version == 0 && program.size() == 20 && stack.size() == 2 && !stack[0].empty()) {
                        const CScript code{CScript() << OP_DUP << OP_HASH160 << program << OP_EQUALVERIFY << OP_CHECKSIG};
                        c.schnorr = false;
                        c.hash = SignatureHash(code, *tx, i, stack[0].back(), spent[i].nValue, SigVersion::WITNESS_V0, &txdata);
                        c.pubkey = stack[1];
                        c.sig.assign(stack[0].begin(), stack[0].end() - 1);
                    } else if (version == 1 && program.size() == 32 && stack.size() == 1 &&
                               (stack[0].size() == 64 || stack[0].size() == 65)) {
                        ScriptExecutionData execdata;
                        execdata.m_annex_init = true;
                        execdata.m_annex_present = false;
                        const uint8_t hash_type{stack[0].size() == 65 ? stack[0].back() : uint8_t{0}};
                        if (!SignatureHashSchnorr(c.hash, execdata, *tx, i, hash_type, SigVersion::TAPROOT, txdata,
                                                  MissingDataBehavior::FAIL)) {
                            Fail("no taproot signature hash");
                        }
                        c.schnorr = true;
                        c.pubkey = program;
                        c.sig.assign(stack[0].begin(), stack[0].begin() + 64);
                    } else {
                        Fail("neither a P2WPKH nor a P2TR key-path spend");
                    }
                    checks.push_back(std::move(c));
                }
            }
            for (unsigned o = 0; o < tx->vout.size(); ++o) outputs.emplace(COutPoint{tx->GetHash(), o}, tx->vout[o]);
        }
    }
    return checks;
}

// What the node does per check: parse the key and signature, then verify.
bool Verify(const secp256k1_context* ctx, const Check& c)
{
    if (c.schnorr) {
        secp256k1_xonly_pubkey key;
        return secp256k1_xonly_pubkey_parse(ctx, &key, c.pubkey.data()) &&
               secp256k1_schnorrsig_verify(ctx, c.sig.data(), c.hash.data(), 32, &key);
    }
    secp256k1_pubkey key;
    secp256k1_ecdsa_signature sig;
    return secp256k1_ec_pubkey_parse(ctx, &key, c.pubkey.data(), c.pubkey.size()) &&
           secp256k1_ecdsa_signature_parse_der(ctx, &sig, c.sig.data(), c.sig.size()) &&
           secp256k1_ecdsa_verify(ctx, &sig, c.hash.data(), &key);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) Fail("usage: veltrix_sigcheck_ref BLOCKS_FILE THREADS");
    const std::vector<Check> checks{Collect(argv[1])};
    const int threads{std::max(1, std::atoi(argv[2]))};
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    std::atomic<size_t> next{0};
    std::atomic<bool> bad{false};
    const auto t0{std::chrono::steady_clock::now()};
    auto work{[&] {
        // Small batches, as the node's check queue hands them out.
        constexpr size_t BATCH{16};
        for (size_t first; (first = next.fetch_add(BATCH)) < checks.size();) {
            for (size_t i = first; i < std::min(first + BATCH, checks.size()); ++i) {
                if (!Verify(ctx, checks[i])) bad = true;
            }
        }
    }};
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    const double seconds{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
    secp256k1_context_destroy(ctx);
    std::printf("%.4f %zu\n", seconds, checks.size());
    return bad ? 1 : 0;
}
