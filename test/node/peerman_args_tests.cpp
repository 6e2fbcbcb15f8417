// The message-processing options: each changes its field only when given,
// and the extra-transaction count is held to 32 bits.
#include <common/args.h>
#include <net_processing.h>
#include <node/peerman_args.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Runs a list of command-line words through a fresh ArgsManager and applies the result to a copy
// of the given options, so no argument carries over between calls and the test can compare
// returned fields with defaults or presets.
PeerManager::Options Parse(std::vector<const char*> argv, PeerManager::Options opts = {})
{
    ArgsManager args;
    // Parsing rejects unregistered names, so an option used by a test must be listed here.
    for (const char* name : {"-txreconciliation", "-blockreconstructionextratxn", "-capturemessages", "-blocksonly",
                             "-privatebroadcast"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    // ParseParameters skips the first element as the program name; without this placeholder the
    // first option would be ignored.
    argv.insert(argv.begin(), "x");
    std::string error;
    EXPECT_TRUE(args.ParseParameters(int(argv.size()), argv.data(), error)) << error;
    node::ApplyArgsManOptions(args, opts);
    return opts;
}

TEST(PeermanArgsTest, EachOptionOnlyWhenGiven)
{
    const PeerManager::Options none{Parse({})};
    EXPECT_FALSE(none.ignore_incoming_txs);
    EXPECT_FALSE(none.reconcile_txs);
    EXPECT_EQ(none.max_extra_txs, 100u);
    EXPECT_FALSE(none.capture_messages);
    EXPECT_FALSE(none.private_broadcast);
    EXPECT_EQ(none.max_headers_result, 2000u);

    const PeerManager::Options all{Parse({"-txreconciliation", "-blockreconstructionextratxn=7", "-capturemessages",
                                          "-blocksonly", "-privatebroadcast"})};
    EXPECT_TRUE(all.reconcile_txs && all.capture_messages && all.ignore_incoming_txs && all.private_broadcast);
    EXPECT_EQ(all.max_extra_txs, 7u);

    // Absent options leave what the caller set.
    PeerManager::Options preset;
    preset.ignore_incoming_txs = true;
    preset.max_extra_txs = 5;
    const PeerManager::Options kept{Parse({}, preset)};
    EXPECT_TRUE(kept.ignore_incoming_txs);
    EXPECT_EQ(kept.max_extra_txs, 5u);
    // The "no" prefix counts as giving the option, with the value false, so it overrides the
    // preset true.
    EXPECT_FALSE(Parse({"-noblocksonly"}, preset).ignore_incoming_txs);

    // Out-of-range values clamp to the nearest bound; plain truncation to 32 bits would turn -1
    // into 4294967295 and 4294967296 into 0.
    EXPECT_EQ(Parse({"-blockreconstructionextratxn=-1"}).max_extra_txs, 0u);
    EXPECT_EQ(Parse({"-blockreconstructionextratxn=4294967296"}).max_extra_txs, 4294967295u);
}

} // namespace
