// Operation sequences on the transaction request tracker: after every
// operation its invariants hold and it agrees with the brute-force model on
// counts and candidate lists; after every select, the time invariants hold
// and the returned and expired announcements are the model's.
#include <txrequest.h>
#include <util/check.h>

#include <node/txrequest_model.h>

#include <chrono>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    // Few peers and hashes, so that announcements of one hash collide.
    std::vector<NodeId> peers;
    for (NodeId p = 0; p < 6; ++p) peers.push_back(p);
    std::vector<uint256> hashes(6);
    for (size_t i = 1; i < hashes.size(); ++i) {
        hashes[i].data()[0] = static_cast<uint8_t>(i * 51);
        hashes[i].data()[31] = static_cast<uint8_t>(i);
    }

    TxAnnouncementTracker tracker{true};
    TxRequestModel model{0, 0};
    std::chrono::microseconds now{1000};
    for (int ops = 0; ops < 2000 && !in.empty(); ++ops) {
        const uint8_t op{in.Integral<uint8_t>()};
        const NodeId peer{peers[(op >> 3) % peers.size()]};
        const uint256& hash{hashes[in.IntegralInRange<size_t>(0, hashes.size() - 1)]};
        switch (op & 7) {
        case 0:
        case 7: {
            const GenTxid g{in.Bool() ? GenTxid{Txid::FromUint256(hash)} : GenTxid{Wtxid::FromUint256(hash)}};
            const bool preferred{in.Bool()};
            const std::chrono::microseconds reqtime{now + std::chrono::microseconds{in.Integral<int8_t>()}};
            tracker.AddAnnouncement(peer, g, preferred, reqtime);
            model.Add(peer, g, preferred, reqtime);
            break;
        }
        case 1:
        case 2: {
            // Signed steps: the clock also goes backwards.
            now += std::chrono::microseconds{in.Integral<int8_t>()};
            std::vector<std::pair<NodeId, GenTxid>> expired;
            std::vector<TxRequestModel::Expired> want_expired;
            const bool report_expired{in.Bool()};
            const auto got{tracker.SelectRequestable(peer, now, report_expired ? &expired : nullptr)};
            tracker.CheckTimeInvariants(now);
            const auto want{model.Select(peer, now, want_expired)};
            Assert(got == want);
            if (report_expired) Assert(TxRequestModel::ExpiredMatches(expired, want_expired));
            break;
        }
        case 3: {
            const std::chrono::microseconds expiry{now + std::chrono::microseconds{in.Integral<int8_t>()}};
            tracker.MarkRequested(peer, hash, expiry);
            model.MarkRequested(peer, hash, expiry);
            break;
        }
        case 4:
            tracker.MarkResponded(peer, hash);
            model.MarkResponded(peer, hash);
            break;
        case 5:
            tracker.RemovePeer(peer);
            model.RemovePeer(peer);
            break;
        case 6:
            tracker.RemoveTxHash(hash);
            model.RemoveTxHash(hash);
            break;
        }
        tracker.CheckInvariants();
        Assert(model.Compare(tracker, peers, hashes).empty());
    }
    return 0;
}
