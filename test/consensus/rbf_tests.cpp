// Lives with the consensus tests because it builds CTransaction objects.
#include <util/rbf.h>

#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
// Input order follows the list, and an empty list gives a transaction without inputs. Fields other
// than nSequence keep their defaults.
CTransaction WithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction mtx;
    for (uint32_t seq : sequences) {
        CTxIn in;
        in.nSequence = seq;
        mtx.vin.push_back(in);
    }
    return CTransaction(mtx);
}

struct Case {
    std::vector<uint32_t> sequences;
    bool signals;
};
} // namespace

TEST(RbfTests, SignalsOptInRBF)
{
    // The boundary lies between 0xfffffffe, which does not signal, and 0xfffffffd, which does. One
    // input at or below 0xfffffffd is enough, wherever it stands.
    const Case cases[] = {
        {{}, false},
        {{0xffffffff}, false},
        {{0xfffffffe}, false},
        {{0xfffffffe, 0xffffffff, 0xfffffffe}, false},
        {{0xfffffffd}, true},
        {{0}, true},
        {{0x7fffffff}, true},
        {{0xffffffff, 0xfffffffe, 0xfffffffd}, true}, // the last input alone signals
        {{0xfffffffd, 0xffffffff}, true},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the empty case prints 0.
        EXPECT_EQ(SignalsOptInRBF(WithSequences(c.sequences)), c.signals)
            << "inputs " << c.sequences.size() << ", last " << (c.sequences.empty() ? 0 : c.sequences.back());
    }
}
