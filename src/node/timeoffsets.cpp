/*
 * Keeps a sliding window of clock offsets and compares its median with a threshold. Adding a
 * sample evaluates nothing; the warning changes only when WarnIfOutOfSync is called. The mutex
 * guards the samples and is released before logging or notifying.
 */
#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <tinyformat.h>

#include <algorithm>
#include <limits>
#include <vector>

// The lambda keeps a reference, so warnings must outlive this object.
TimeOffsets::TimeOffsets(node::Warnings& warnings)
    : m_notifier{[&warnings](const std::optional<bilingual_str>& warning) {
          if (warning) {
              warnings.Set(node::Warning::CLOCK_OUT_OF_SYNC, *warning);
          } else {
              warnings.Unset(node::Warning::CLOCK_OUT_OF_SYNC);
          }
      }}
{
}

void TimeOffsets::Add(std::chrono::seconds offset)
{
    size_t count;
    {
        LOCK(m_mutex);
        // At 50 samples the oldest makes room for the new one.
        if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
        m_offsets.push_back(offset);
        count = m_offsets.size();
    }
    LogDebug(VeltrixLog::NET, "Added time offset %+ds, total samples %d\n", int64_t{offset.count()}, count);
}

std::chrono::seconds TimeOffsets::Median() const
{
    LOCK(m_mutex);
    if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
    std::vector<std::chrono::seconds> sorted{m_offsets.begin(), m_offsets.end()};
    std::sort(sorted.begin(), sorted.end());
    // Sorted samples -3, 0, 2, 4, 700 give index 2, so the result is 2 and one wild clock hardly
    // matters. Six samples give index 3.
    return sorted[sorted.size() / 2];
}

bilingual_str TimeOffsets::WarningText()
{
    return tinyformat::format(_("Your computer's date and time appear to be more than %d minutes out of sync with the network, "
                                "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
                                "should no longer appear when you restart your node. Without a restart, it should stop showing "
                                "automatically after you've connected to a sufficient number of new outbound peers, which may "
                                "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and `getnetworkinfo` "
                                "RPC methods to get more info."),
                              int{WARN_THRESHOLD.count() / 60});
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // Median() takes the mutex itself, so it must not be held here. A median of exactly 600
    // seconds raises nothing; 601 does, in either direction.
    const auto median{Median()};
    // abs() of the smallest value overflows: it is out of sync by any measure.
    if (median.count() == std::numeric_limits<int64_t>::min() || std::chrono::abs(median) > WARN_THRESHOLD) {
        const bilingual_str msg{WarningText()};
        LogWarning("%s\n", msg.original);
        // Calling an empty std::function would throw.
        if (m_notifier) m_notifier(msg);
        return true;
    }
    if (m_notifier) m_notifier(std::nullopt);
    return false;
}
