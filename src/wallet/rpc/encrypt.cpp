/*
 * Implements the RPC commands that encrypt a wallet, unlock it for a limited time, change its
 * passphrase and lock it again. An unlock stores its expiry in m_relock_time and queues RunRelock
 * on the scheduler with the same value; the task locks the wallet only while the two still match,
 * so a later unlock or an explicit lock cancels it without touching the queue. Where both are
 * needed, m_key_material_mutex is taken before m_wallet_mutex, and walletpassphrase holds
 * m_passphrase_unlock_mutex outside them. Commands that would wait on the key-material mutex first
 * refuse to run during a rescan that uses the passphrase.
 */
#include <wallet/rpc/encrypt.h>

#include <rpc/protocol.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace wallet {

namespace {

// The quotes are part of the value, so the examples can append further arguments directly: adding
// " 60" gives "my pass phrase" 60 on the command line.
const std::string EXAMPLE_PASSPHRASE{"\"my pass phrase\""};

// Upper bound in seconds for an unlock. It is applied before the timeout is added to the current
// time, so a huge request cannot overflow the sum: 200000000 becomes 100000000.
constexpr int64_t MAX_UNLOCK_SECONDS{100000000};

// A passphrase copied into locked memory; room for 100 characters first, so
// that the usual passphrase is never copied to a second block.
SecureString CopyPassphrase(const UniValue& value)
{
    // The reserve has to come before the assignment. The other way round, a long passphrase would
    // first get a block of its own size and then be copied into the larger one.
    SecureString passphrase;
    passphrase.reserve(100);
    // Going through a string_view keeps the full length, zero bytes included: five characters with
    // a null in the middle stay five. The commands below rely on this when they search a rejected
    // passphrase for a null character. A parameter that is not a string makes get_str throw.
    passphrase = std::string_view{value.get_str()};
    return passphrase;
}

// Throws while a rescan depends on the passphrase. Callers run it before they lock
// m_key_material_mutex, because a rescan can hold that mutex for its whole length and the command
// would hang instead of answering. The text in what completes the sentence, as in "before locking
// the wallet.", so it must read as an activity.
void RefuseDuringPassphraseRescan(const CWallet& wallet, const char* what)
{
    if (wallet.m_rescan_with_passphrase) {
        throw JSONRPCError(RPC_ERR_WALLET,
                           std::string{"Error: the wallet is currently being used to rescan the blockchain for related "
                                       "transactions. Please call `abortrescan` before "} +
                               what + ".");
    }
}

// Decides by the presence of master keys, not by whether the wallet is locked now, so an encrypted
// wallet passes in either state. The command name goes into the error text.
void RequireEncrypted(const CWallet& wallet, const char* command)
{
    if (!wallet.HasMasterKeys()) {
        throw JSONRPCError(RPC_ERR_WALLET_WRONG_ENC_STATE,
                           std::string{"Error: running with an unencrypted wallet, but "} + command + " was called.");
    }
}

// Locks the wallet when its unlock time is still relock_time. The task never
// waits for the key-material mutex: it runs on the scheduler thread, which
// also delivers the validation signals, and a rescan may hold that mutex for
// as long as it lasts. While another thread holds it the task comes back a
// second later.
void RunRelock(CScheduler& scheduler, const std::weak_ptr<CWallet>& weak_wallet, int64_t relock_time)
{
    // The queued task holds only a weak pointer, so a pending relock does not keep an unloaded
    // wallet in memory. Once locked, the shared pointer keeps the wallet alive until both mutexes
    // below are released.
    const std::shared_ptr<CWallet> wallet{weak_wallet.lock()};
    if (!wallet) return;
    {
        // Even with a try-lock the key-material mutex comes first and the wallet mutex second, the
        // order the commands below use.
        UniqueLock key_lock{wallet->m_key_material_mutex, /*try_lock=*/true};
        if (key_lock.owns_lock()) {
            LOCK(wallet->m_wallet_mutex);
            // The stored time identifies the unlock this task belongs to. An unlock at 1000 for 60
            // seconds stores 1060; a second one at 1030 for 300 seconds stores 1330. The task
            // carrying 1060 then finds 1330 and leaves the wallet open. After walletlock it finds
            // 0 and does nothing either.
            if (wallet->m_relock_time == relock_time) {
                wallet->LockWallet();
                wallet->m_relock_time = 0;
            }
            // Reached whether the wallet was locked or the task was outdated; in both cases the
            // work is finished. Only a busy key-material mutex leads on to the retry.
            return;
        }
    }
    // The retry carries the original relock_time, so an unlock made during the extra second still
    // makes it outdated.
    scheduler.schedule([&scheduler, weak_wallet, relock_time] { RunRelock(scheduler, weak_wallet, relock_time); },
                       std::chrono::steady_clock::now() + std::chrono::seconds{1});
}

} // namespace

// Sets the first passphrase on a wallet that has private keys and no master keys yet. The two
// refusals use different error codes, so a client can tell a wallet with nothing to encrypt from
// one that is already encrypted.
RPCHelpMan encryptwallet()
{
    return RPCHelpMan{
        "encryptwallet",
        "Encrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing \n"
        "will require the passphrase to be set prior to making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long."},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCExamples{"\nEncrypt your wallet\n" + HelpExampleCli("encryptwallet", EXAMPLE_PASSPHRASE) +
                    "\nNow set the passphrase to use the wallet, such as for signing or sending veltrix\n" +
                    HelpExampleCli("walletpassphrase", EXAMPLE_PASSPHRASE) +
                    "\nNow we can do something like sign\n" +
                    HelpExampleCli("signmessage", "\"address\" \"test message\"") +
                    "\nNow lock the wallet again by removing the passphrase\n" + HelpExampleCli("walletlock", "") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("encryptwallet", EXAMPLE_PASSPHRASE)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw JSONRPCError(RPC_ERR_WALLET_ENCRYPTION_FAILED,
                                   "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet->HasMasterKeys()) {
                throw JSONRPCError(RPC_ERR_WALLET_WRONG_ENC_STATE,
                                   "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            RefuseDuringPassphraseRescan(*wallet, "encrypting the wallet");

            // Key material first, wallet second, as in RunRelock, walletpassphrasechange and
            // walletlock. Taking them in the opposite order here could deadlock against one of
            // those.
            LOCK(wallet->m_key_material_mutex);
            LOCK(wallet->m_wallet_mutex);
            const SecureString passphrase{CopyPassphrase(request.params[0])};
            if (passphrase.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "passphrase cannot be empty");
            if (!wallet->EncryptWallet(passphrase)) {
                throw JSONRPCError(RPC_ERR_WALLET_ENCRYPTION_FAILED, "Error: Failed to encrypt the wallet.");
            }
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make "
                   "a new backup with the backupwallet RPC.";
        },
    };
}

// Unlocks the wallet and arranges the relock in three steps: try the passphrase under the wallet
// mutex, undo the unlock if something threw, then queue RunRelock. The normal path does not take
// m_key_material_mutex and does not refuse during a rescan, so an unlock can be made or extended
// while one is running.
RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{
        "walletpassphrase",
        "Stores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending veltrix\n"
        "\nNote:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{"\nUnlock the wallet for 60 seconds\n" +
                    HelpExampleCli("walletpassphrase", EXAMPLE_PASSPHRASE + " 60") +
                    "\nLock the wallet again (before 60 seconds)\n" + HelpExampleCli("walletlock", "") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("walletpassphrase", EXAMPLE_PASSPHRASE + ", 60")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Looked up first: an unlock that could not queue its relock
            // would last until the node stops.
            CScheduler& scheduler{*CHECK_NONFATAL(RequireWalletContext(request.context).scheduler)};
            // Held until the task is queued: two calls on one wallet queue
            // their tasks in the order they ran.
            LOCK(wallet->m_passphrase_unlock_mutex);
            // Declared outside the locked block because the cleanup and the scheduling need these
            // values after m_wallet_mutex has been released.
            int64_t timeout;
            int64_t relock_time{0};
            std::exception_ptr failure;
            bool was_locked{false};
            {
                LOCK(wallet->m_wallet_mutex);
                RequireEncrypted(*wallet, "walletpassphrase");
                const SecureString passphrase{CopyPassphrase(request.params[0])};
                timeout = request.params[1].get_int<int64_t>();
                if (timeout < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Timeout cannot be negative.");
                // Larger values are cut down without an error. Zero is accepted: the unlock
                // succeeds and its relock is due at once.
                timeout = std::min(timeout, MAX_UNLOCK_SECONDS);
                if (passphrase.empty()) throw JSONRPCError(RPC_ERR_PARAMETER, "passphrase cannot be empty");
                // Must be read before Unlock, which changes the answer. It later decides whether a
                // failed call withdraws its own keys or locks keys that were already in memory.
                was_locked = wallet->IsLocked();
                // A write that fails after the keys are in memory (the cache
                // upgrade, the key-pool top-up's commit) throws before the
                // relock time is set.
                bool unlocked{false};
                // The exception is kept, not passed on here, so the cleanup can run first. It may
                // come from Unlock, leaving unlocked false, or from TopUpKeyPool, with unlocked
                // already true, so unlocked alone does not tell success from failure.
                try {
                    unlocked = wallet->Unlock(passphrase);
                    if (unlocked) wallet->TopUpKeyPool();
                } catch (...) {
                    failure = std::current_exception();
                }
                // Only a plain false from Unlock counts as a wrong passphrase; a thrown error is
                // reported as itself further down. m_relock_time is not changed on this path, so
                // the relock of an earlier unlock stays valid.
                if (!unlocked && !failure) {
                    if (passphrase.find('\0') == SecureString::npos) {
                        throw JSONRPCError(RPC_ERR_WALLET_PASSPHRASE_INCORRECT,
                                           "Error: The wallet passphrase entered was incorrect.");
                    }
                    throw JSONRPCError(
                        RPC_ERR_WALLET_PASSPHRASE_INCORRECT,
                        "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                        "byte). If the passphrase was set with a version of this software prior to 25.0, please try "
                        "again with only the characters up to \u2014 but not including \u2014 the first null "
                        "character. If this is successful, please set a new passphrase to avoid this issue in the "
                        "future.");
                }
                if (failure) {
                    TestHold(request, "failed_unlock");
                    // No relock is queued for these keys: an error answer
                    // leaves the wallet locked. Keys this call brought into
                    // memory go before the wallet lock does, so that no other
                    // call ever sees them.
                    if (was_locked) {
                        wallet->WithdrawUnlock();
                        wallet->m_relock_time = 0;
                    }
                } else {
                    // The same number goes into the wallet and into the queued task. Overwriting
                    // the stored one is what retires the tasks of earlier unlocks.
                    relock_time = GetTime() + timeout;
                    wallet->m_relock_time = relock_time;
                }
            }
            if (failure) {
                // Keys that were in memory before the call are locked the
                // usual way: the key-material mutex comes before the wallet
                // lock, so both are taken anew.
                if (!was_locked) {
                    // m_passphrase_unlock_mutex is still held, so no other walletpassphrase call
                    // can slip in between the two locked blocks. Zeroing the time also turns the
                    // earlier unlock's pending task into a no-op.
                    LOCK(wallet->m_key_material_mutex);
                    LOCK(wallet->m_wallet_mutex);
                    wallet->LockWallet();
                    wallet->m_relock_time = 0;
                }
                std::rethrow_exception(failure);
            }
            // The due time follows the steady clock, the unlock time the wall
            // clock: moving the wall clock does not move the relock.
            const std::weak_ptr<CWallet> weak_wallet{wallet};
            // Queued after m_wallet_mutex is released but with m_passphrase_unlock_mutex still
            // held. The weak pointer matters because the task may wait for years at the largest
            // timeout.
            scheduler.schedule([&scheduler, weak_wallet, relock_time] { RunRelock(scheduler, weak_wallet, relock_time); },
                               std::chrono::steady_clock::now() + std::chrono::seconds{timeout});
            return UniValue{};
        },
    };
}

// Replaces the passphrase under both mutexes. On success m_relock_time is left alone, so a wallet
// that was unlocked for a limited time still relocks on its old schedule.
RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{
        "walletpassphrasechange",
        "Changes the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("walletpassphrasechange", "\"old one\" \"new one\"") +
                    HelpExampleRpc("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletpassphrasechange");
            RefuseDuringPassphraseRescan(*wallet, "changing the passphrase");

            LOCK(wallet->m_key_material_mutex);
            LOCK(wallet->m_wallet_mutex);
            const SecureString old_passphrase{CopyPassphrase(request.params[0])};
            const SecureString new_passphrase{CopyPassphrase(request.params[1])};
            if (old_passphrase.empty() || new_passphrase.empty()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "passphrase cannot be empty");
            }
            // ChangePassphrase returns false both for a wrong old passphrase and for a failed
            // database write. This flag separates them, and the two cases need opposite handling
            // of m_relock_time.
            bool write_failed{false};
            if (!wallet->ChangePassphrase(old_passphrase, new_passphrase, &write_failed)) {
                // The old passphrase was right and still holds; the wallet is
                // locked or unlocked as before, and an unlock keeps its relock.
                if (write_failed) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the new passphrase to the wallet database. "
                                                       "The old passphrase is unchanged.");
                }
                // The failed attempt left the wallet locked: no unlock time
                // may stay on show, and the pending task has nothing to do.
                wallet->m_relock_time = 0;
                // Only the old passphrase is searched for a null character, since it is the one
                // that was rejected. A new passphrase containing one is passed on at full length.
                if (old_passphrase.find('\0') == SecureString::npos) {
                    throw JSONRPCError(RPC_ERR_WALLET_PASSPHRASE_INCORRECT,
                                       "Error: The wallet passphrase entered was incorrect.");
                }
                throw JSONRPCError(
                    RPC_ERR_WALLET_PASSPHRASE_INCORRECT,
                    "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                    "byte). If the old passphrase was set with a version of this software prior to 25.0, please try "
                    "again with only the characters up to \u2014 but not including \u2014 the first null character.");
            }
            return UniValue{};
        },
    };
}

// Locks the wallet ahead of its timeout. The pending RunRelock task stays in the queue and finds a
// stored time of 0 when it runs, so it cannot cut short an unlock made later with a different
// expiry.
RPCHelpMan walletlock()
{
    return RPCHelpMan{
        "walletlock",
        "Removes the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{"\nSet the passphrase for 2 minutes to perform a transaction\n" +
                    HelpExampleCli("walletpassphrase", EXAMPLE_PASSPHRASE + " 120") +
                    "\nPerform a send (requires passphrase set)\n" +
                    HelpExampleCli("sendtoaddress", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" 1.0") +
                    "\nClear the passphrase since we are done before 2 minutes is up\n" +
                    HelpExampleCli("walletlock", "") + "\nAs a JSON-RPC call\n" + HelpExampleRpc("walletlock", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletlock");
            RefuseDuringPassphraseRescan(*wallet, "locking the wallet");

            // Waits for the mutex, where RunRelock only tries it: this is a request thread, and
            // the caller expects the wallet to be locked when the answer arrives.
            LOCK(wallet->m_key_material_mutex);
            LOCK(wallet->m_wallet_mutex);
            wallet->LockWallet();
            wallet->m_relock_time = 0;
            return UniValue{};
        },
    };
}

} // namespace wallet
