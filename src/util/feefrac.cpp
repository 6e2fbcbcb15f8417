#include <util/feefrac.h>

#include <array>
#include <cstddef>

std::partial_ordering CompareFeeDiagrams(std::span<const FeeSizePair> dia0, std::span<const FeeSizePair> dia1)
{
    const std::array<std::span<const FeeSizePair>, 2> dias{dia0, dia1};
    // Chunks processed, and the last processed point, per diagram.
    std::array<size_t, 2> next{0, 0};
    std::array<FeeSizePair, 2> acc{};
    // Whether the diagram was seen strictly above the other somewhere.
    std::array<bool, 2> better{false, false};

    if (dia0.empty() && dia1.empty()) return std::partial_ordering::equivalent;

    while (true) {
        const bool done0 = next[0] == dias[0].size();
        const bool done1 = next[1] == dias[1].size();
        auto next_point = [&](int i) { return acc[i] + dias[i][next[i]]; };

        // Take the point with the smaller size next; a tie takes diagram 0's.
        int u;
        if (done0 || done1) {
            u = done1 ? 0 : 1;
        } else {
            u = next_point(0).size > next_point(1).size ? 1 : 0;
        }
        const int o = 1 - u;
        const FeeSizePair p = next_point(u);
        const FeeSizePair ap = p - acc[o];

        if (done0 || done1) {
            // The other diagram has ended: compare against its flat tail.
            if (ap.fee > 0) {
                better[u] = true;
            } else if (ap.fee < 0) {
                better[o] = true;
            }
        } else {
            // Is p above or below the other diagram's segment from its last
            // point a to its next point b?
            const FeeSizePair& ab = dias[o][next[o]];
            const auto cmp = FeeRateCompare(ap, ab);
            if (cmp > 0) {
                better[u] = true;
            } else if (cmp < 0) {
                better[o] = true;
            }
            // A point of the same size on the other side has just been
            // compared too.
            if (acc[o].size + ab.size == p.size) {
                acc[o] += ab;
                ++next[o];
            }
        }
        acc[u] = p;
        ++next[u];

        if (better[0] && better[1]) return std::partial_ordering::unordered;
        if (next[0] == dias[0].size() && next[1] == dias[1].size()) {
            if (better[0] == better[1]) return std::partial_ordering::equivalent;
            return better[0] ? std::partial_ordering::greater : std::partial_ordering::less;
        }
    }
}
