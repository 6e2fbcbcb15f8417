// TimeOffsets keeps the clock offsets of the last 50 outbound handshakes and
// raises a user-visible warning while their median lies more than ten minutes
// from our clock. No clock is ever adjusted from them.
//
// The warning goes to the node's warnings object, or to a notifier (set,
// with its texts, or cleared). Thread-safe: samples come from the
// message thread, the median is also read by RPC threads.
#ifndef VELTRIX_NODE_TIMEOFFSETS_H
#define VELTRIX_NODE_TIMEOFFSETS_H

#include <sync.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace node {
class Warnings;
} // namespace node

class TimeOffsets
{
public:
    // Called with the warning when it is raised, with nothing when cleared.
    using Notifier = std::function<void(const std::optional<bilingual_str>&)>;

    static constexpr size_t MAX_SIZE{50};
    static constexpr size_t MIN_SAMPLES{5};
    static constexpr std::chrono::seconds WARN_THRESHOLD{10 * 60};

    explicit TimeOffsets(Notifier notifier = {}) : m_notifier{std::move(notifier)} {}
    // Sets and clears the clock warning there.
    explicit TimeOffsets(node::Warnings& warnings);

    void Add(std::chrono::seconds offset);
    // 0 with fewer than five samples; else the upper middle of the sorted set.
    std::chrono::seconds Median() const;
    // True while the warning is raised.
    bool WarnIfOutOfSync() const;

    static bilingual_str WarningText();

private:
    mutable Mutex m_mutex;
    std::deque<std::chrono::seconds> m_offsets;
    const Notifier m_notifier;
};

#endif // VELTRIX_NODE_TIMEOFFSETS_H
