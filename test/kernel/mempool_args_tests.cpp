// The mempool and relay options of the command line: each conversion, the
// minimum relay rate raised to the incremental one only when not given,
// saturating products, and the errors with the fields read before them.
#include "storage_fixture.h"

#include <common/args.h>
#include <kernel/mempool_options.h>
#include <lib/logcapture.h>
#include <node/mempool_args.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace testlib;

namespace {

// Runs one set of command-line options through registration, parsing and
// node::ApplyArgsManOptions, all in the constructor, and keeps the outcome for the tests to
// inspect. The options start from their defaults, so a field that no argument changes shows its
// default, and opts stays readable even when result holds an error. The chain is regtest unless a
// test passes another.
struct Parsed {
    ArgsManager args;
    kernel::MemPoolOptions opts{};
    util::Result<void> result;

    explicit Parsed(std::vector<const char*> argv, const CChainParams& params = RegtestParams())
    {
        // ParseParameters rejects names that were never registered, so an option used by a new
        // case must be added to this list too.
        for (const char* name : {"-checkmempool", "-maxmempool", "-mempoolexpiry", "-incrementalrelayfee", "-minrelaytxfee",
                                 "-dustrelayfee", "-permitbaremultisig", "-datacarrier", "-datacarriersize", "-acceptnonstdtxn",
                                 "-persistmempoolv1", "-limitclustercount", "-limitclustersize", "-limitancestorcount",
                                 "-limitdescendantcount"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        // Parsing skips the first element as the program name. Without this filler the first real
        // option would be lost. argv is a by-value copy, so the case tables stay unchanged.
        argv.insert(argv.begin(), "x");
        std::string error;
        // A fatal ASSERT cannot be used in a constructor, because it expands to a return with a
        // value, so a parse failure is recorded and the run goes on.
        EXPECT_TRUE(args.ParseParameters(int(argv.size()), argv.data(), error)) << error;
        result = node::ApplyArgsManOptions(args, params, opts);
    }
};

constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};

TEST(MempoolArgsTest, Conversions)
{
    using Check = std::function<void(const kernel::MemPoolOptions&)>;
    // Each row pairs arguments with a check of only the fields it is about. The first row passes
    // no arguments and so pins the defaults.
    const struct {
        std::vector<const char*> argv;
        Check check;
    } cases[] = {
        {{}, [](const auto& o) {
             EXPECT_EQ(o.max_pool_bytes, 300'000'000);
             // 14 days in seconds: 336 hours * 3600.
             EXPECT_EQ(o.expiry_seconds, 1'209'600);
             EXPECT_EQ(o.min_relay_tx_feerate, CFeeRate{100});
             EXPECT_EQ(o.datacarrier_size, 100'000u);
             EXPECT_TRUE(o.reject_nonstandard);
             EXPECT_EQ(o.cluster_count_limit, 64);
         }},
        {{"-checkmempool=7", "-maxmempool=5", "-mempoolexpiry=2"}, [](const auto& o) {
             EXPECT_EQ(o.check_frequency, 7);
             // The option counts units of 1,000,000 bytes, so 5 becomes 5'000'000.
             EXPECT_EQ(o.max_pool_bytes, 5'000'000);
             // The option is in hours: 2 * 3600 = 7200.
             EXPECT_EQ(o.expiry_seconds, 7200);
         }},
        // Products saturate instead of wrapping.
        {{"-maxmempool=9223372036854775807", "-mempoolexpiry=9223372036854775807", "-limitclustersize=9223372036854775807"},
         [](const auto& o) {
             // The factors are 1'000'000, 3600 and 1000, so each of the three products exceeds the
             // 64-bit range and must stop at its maximum.
             EXPECT_EQ(o.max_pool_bytes, I64_MAX);
             EXPECT_EQ(o.expiry_seconds, I64_MAX);
             EXPECT_EQ(o.cluster_size_limit_vbytes, I64_MAX);
         }},
        {{"-dustrelayfee=0.0001", "-permitbaremultisig=0", "-persistmempoolv1"}, [](const auto& o) {
             // 0.0001 of a coin is 10'000 of its smallest units, 100'000'000 to the coin.
             EXPECT_EQ(o.dust_feerate, CFeeRate{10'000});
             EXPECT_FALSE(o.permit_bare_multisig);
             EXPECT_TRUE(o.persist_v1);
         }},
        {{"-datacarriersize=80"}, [](const auto& o) { EXPECT_EQ(o.datacarrier_size, 80u); }},
        {{"-datacarrier=0", "-datacarriersize=80"}, [](const auto& o) { EXPECT_FALSE(o.datacarrier_size); }},
        {{"-acceptnonstdtxn"}, [](const auto& o) { EXPECT_FALSE(o.reject_nonstandard); }},
        {{"-limitclustercount=64", "-limitclustersize=200", "-limitancestorcount=3", "-limitdescendantcount=4"}, [](const auto& o) {
             EXPECT_EQ(o.cluster_count_limit, 64);
             // The size is given in thousands of virtual bytes: 200 * 1000.
             EXPECT_EQ(o.cluster_size_limit_vbytes, 200'000);
             EXPECT_EQ(o.ancestor_count_limit, 3);
             EXPECT_EQ(o.descendant_count_limit, 4);
         }},
        // A given minimum relay rate stays even below the incremental one.
        {{"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.000005"}, [](const auto& o) {
             EXPECT_EQ(o.incremental_feerate, CFeeRate{2000});
             EXPECT_EQ(o.min_relay_tx_feerate, CFeeRate{500});
         }},
    };
    for (const auto& c : cases) {
        Parsed p{c.argv};
        // A fatal failure ends the whole test, so the rows after a rejected one are not run.
        ASSERT_TRUE(p.result) << util::ErrorString(p.result).original;
        c.check(p.opts);
    }
}

TEST(MempoolArgsTest, MinimumRelayRateFollowsAHigherIncrementalRate)
{
    // The capture has to exist before Parsed is built, since the message is logged inside that
    // constructor.
    LogCapture log;
    Parsed p{{"-incrementalrelayfee=0.00002"}};
    ASSERT_TRUE(p.result);
    // With no -minrelaytxfee the default of 100 is below 2000, so it is raised to match.
    EXPECT_EQ(p.opts.min_relay_tx_feerate, CFeeRate{2000});
    EXPECT_NE(log.Take().find("Increasing minrelaytxfee to " + CFeeRate{2000}.ToString() + " to match incrementalrelayfee"),
              std::string::npos);
}

TEST(MempoolArgsTest, Errors)
{
    // Each row holds one bad value: not a number, negative, malformed, or one above the limit of
    // 64.
    const struct {
        std::vector<const char*> argv;
        std::string error;
    } cases[] = {
        {{"-incrementalrelayfee=x"}, "Invalid amount for -incrementalrelayfee=<amount>: 'x'"},
        {{"-minrelaytxfee=-1"}, "Invalid amount for -minrelaytxfee=<amount>: '-1'"},
        {{"-dustrelayfee=1e"}, "Invalid amount for -dustrelayfee=<amount>: '1e'"},
        {{"-limitclustercount=65"}, "limitclustercount must be less than or equal to 64"},
    };
    for (const auto& c : cases) {
        Parsed p{c.argv};
        ASSERT_FALSE(p.result) << c.error;
        EXPECT_EQ(util::ErrorString(p.result).original, c.error);
    }
    // Fields read before the error keep their new values; later ones are untouched.
    Parsed dust{{"-maxmempool=7", "-dustrelayfee=x", "-limitancestorcount=3"}};
    ASSERT_FALSE(dust.result);
    EXPECT_EQ(dust.opts.max_pool_bytes, 7'000'000);
    // The dust error returns before this option is read, so the default 25 remains instead of the
    // given 3.
    EXPECT_EQ(dust.opts.ancestor_count_limit, 25);

    const auto main_params{CChainParams::Main()};
    Parsed main{{"-acceptnonstdtxn"}, *main_params};
    ASSERT_FALSE(main.result);
    EXPECT_EQ(util::ErrorString(main.result).original, "acceptnonstdtxn is not currently supported for main chain");
    // Main chain parameters succeed without the option, so the failure above comes from
    // -acceptnonstdtxn and not from the chain alone.
    EXPECT_TRUE(Parsed({}, *main_params).result);
}

} // namespace
