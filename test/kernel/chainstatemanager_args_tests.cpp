// The chain-state options of the command line: each option's conversion,
// the two hash options' errors, and the worker count derived from -par.
#include "storage_fixture.h"

#include <common/args.h>
#include <common/system.h>
#include <node/chainstatemanager_args.h>

#include <gtest/gtest.h>

#include <functional>

using namespace testlib;

namespace {

// Runs command lines through the real parser and checks what lands in the chain-state options. A
// Parsed object does the whole path in its constructor: it registers the option names, parses the
// arguments and applies them to opts, keeping the outcome in result. One test then inspects opts
// after successful conversions, the other the error text and the options left untouched by a
// failure.
struct Parsed {
    std::unique_ptr<ArgsManager> args{std::make_unique<ArgsManager>()};
    RecordingNotifications notifications;
    // Refers to the notifications member, which is why that one is declared first and the two must
    // live together.
    ChainstateManager::Options opts{.chainparams = RegtestParams(), .datadir = {}, .notifications = notifications};
    util::Result<void> result;

    explicit Parsed(std::vector<const char*> argv)
    {
        // ParseParameters refuses names that were not registered, so an option used in a new case
        // has to be added here too.
        for (const char* name : {"-checkblockindex", "-minimumchainwork", "-assumevalid", "-maxtipage", "-forcecompactdb",
                                 "-dbbatchsize", "-dbcrashratio", "-par", "-maxsigcachesize"}) {
            args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        // The parser skips the first entry as the program name; without this filler the first
        // option would be ignored.
        argv.insert(argv.begin(), "x");
        std::string error;
        EXPECT_TRUE(args->ParseParameters(int(argv.size()), argv.data(), error)) << error;
        // Not checked here, since a failed result is what HashErrors wants to see.
        result = node::ApplyArgsManOptions(*args, opts);
    }
};

TEST(ChainstateManagerArgsTest, Conversions)
{
    using Check = std::function<void(const ChainstateManager::Options&)>;
    // -par=0 expects one worker fewer than the cores, and a negative value leaves that many more
    // free: with 8 cores, 0 gives 7 workers and -2 gives 5.
    const int cores{GetNumCores()};
    const std::string work64 = "0x" + std::string(63, '0') + "f";
    struct Case {
        std::vector<const char*> argv;
        Check check;
    };
    // With no option given, check_block_index stays unset, which differs from an explicit 0; the
    // bare option means 1, and -3 is raised to 0. The signature cache size is in MiB and is halved
    // between two caches: 32 becomes 16 MiB, or 16777216 bytes, for each.
    const Case cases[] = {
        {{}, [](const auto& o) { EXPECT_FALSE(o.check_block_index); EXPECT_FALSE(o.minimum_chain_work); }},
        {{"-checkblockindex"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 1); }},
        {{"-checkblockindex=0"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 0); }},
        {{"-checkblockindex=-3"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 0); }},
        {{"-checkblockindex=5"}, [](const auto& o) { EXPECT_EQ(o.check_block_index, 5); }},
        {{"-assumevalid=0"}, [](const auto& o) { EXPECT_EQ(o.assumed_valid_block, uint256{}); }},
        {{"-maxtipage=60"}, [](const auto& o) { EXPECT_EQ(o.max_tip_age, std::chrono::seconds{60}); }},
        {{"-par=1"}, [](const auto& o) { EXPECT_EQ(o.worker_threads_num, 0); }},
        {{"-par=0"}, [cores](const auto& o) { EXPECT_EQ(o.worker_threads_num, cores - 1); }},
        {{"-par=-2"}, [cores](const auto& o) { EXPECT_EQ(o.worker_threads_num, cores - 3); }},
        {{"-maxsigcachesize=-5"}, [](const auto& o) { EXPECT_EQ(o.signature_cache_bytes, 0u); EXPECT_EQ(o.script_execution_cache_bytes, 0u); }},
        {{"-maxsigcachesize=32"}, [](const auto& o) { EXPECT_EQ(o.signature_cache_bytes, 16777216u); EXPECT_EQ(o.script_execution_cache_bytes, 16777216u); }},
        {{"-dbbatchsize=1000", "-dbcrashratio=7", "-forcecompactdb"}, [](const auto& o) {
             EXPECT_EQ(o.coins_view.batch_bytes, 1000u);
             EXPECT_EQ(o.coins_view.crash_ratio, 7);
             EXPECT_TRUE(o.coins_db.force_compact);
         }},
    };
    for (const Case& c : cases) {
        Parsed p{c.argv};
        // The first case has no arguments, so argv[0] may not be read for it.
        ASSERT_TRUE(p.result) << (c.argv.empty() ? "" : c.argv[0]);
        c.check(p.opts);
    }
    // Prefix and 64 digits are accepted and converted.
    Parsed ok{{("-minimumchainwork=" + work64).c_str()}};
    ASSERT_TRUE(ok.result);
    // 63 zeros and an f make exactly 64 digits with the value 15.
    EXPECT_EQ(*ok.opts.minimum_chain_work, arith_uint256{15});
}

TEST(ChainstateManagerArgsTest, HashErrors)
{
    const std::string digits65(65, '1');
    struct Case {
        std::string arg;
        std::string error;
    };
    // The first value fails by length, 65 digits being one over the limit, the second because its
    // characters are not hex.
    const Case cases[] = {
        {"-minimumchainwork=" + digits65, "Invalid minimum work specified (" + digits65 + "), must be up to 64 hex digits"},
        {"-assumevalid=xyz", "Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)"},
    };
    for (const Case& c : cases) {
        // The trailing -maxtipage=5 is a probe: had conversion gone on past the error, max_tip_age
        // would be 5 seconds instead of its default.
        Parsed p{{c.arg.c_str(), "-maxtipage=5"}};
        ASSERT_FALSE(p.result) << c.arg;
        EXPECT_EQ(util::ErrorString(p.result).original, c.error);
        // Options after the failing one are not read.
        EXPECT_EQ(p.opts.max_tip_age, std::chrono::seconds{DEFAULT_MAX_TIP_AGE});
    }
}

} // namespace
