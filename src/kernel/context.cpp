/*
 * Performs the one-time process set-up when a context is constructed and reports the random source
 * test as a result.
 */
#include <kernel/context.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <util/translation.h>

#include <mutex>

namespace kernel {

Context::Context()
{
    static std::once_flag globals_initialized{};
    // Threads arriving during the set-up wait here, so no constructor returns before it is
    // complete.
    std::call_once(globals_initialized, []() {
        const std::string sha256_algo = SHA256AutoDetect(SHA256_ALLOW_ALL);
        LogInfo("Using the '%s' SHA256 implementation\n", sha256_algo);
        RandomInit();
    });
}

util::Result<void> SanityChecks(const Context&)
{
    if (!RandSanityCheck()) {
        return util::Error{Untranslated("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}

} // namespace kernel
