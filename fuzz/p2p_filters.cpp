// The light-client messages against the node: a peer that is offered BLOOM
// and COMPACT_FILTERS (or, now and then, neither) sends a run of filterload,
// filteradd, filterclear, mempool, filtered-block getdata and block filter
// requests, raw or built around the node's chain, answered from a basic
// filter index over the node's connected blocks. The node must not crash
// and its shared counters must agree with its peers after each peer goes.
#include "p2p_node.h"

#include <common/args.h>
#include <common/bloom.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <util/task_runner.h>
#include <validationinterface.h>

#include <thread>

namespace {

// No notification is ever queued: the fuzz node's chain state has no
// signals, so the index learns the chain only from its initial sync.
class InlineTaskRunner final : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

// The node's basic filter index, made after the node and gone before it.
struct FilterIndex {
    ArgsManager args;
    node::NodeContext context;

    explicit FilterIndex(fuzzp2p::Node& node)
    {
        args.ForceSetArg("-datadir", fs::PathToUtf8(node.dir));
        context.args = &args;
        context.chainman.reset(node.chainman.get());
        context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineTaskRunner>());
        Assert(InitBlockFilterIndex([this] { return interfaces::MakeChain(context); }, BlockFilterType::BASIC, 1 << 20,
                                    /*f_memory=*/true));
        BlockFilterIndex* index{GetBlockFilterIndex(BlockFilterType::BASIC)};
        Assert(index->Init());
        Assert(index->StartBackgroundSync());
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    }
    ~FilterIndex()
    {
        ForEachBlockFilterIndex([](BlockFilterIndex& i) { i.Stop(); });
        DestroyAllBlockFilterIndexes();
        (void)context.chainman.release();
    }
};

const std::string kTypes[]{NetMsgType::FILTERLOAD, NetMsgType::FILTERADD,    NetMsgType::FILTERCLEAR,
                           NetMsgType::MEMPOOL,    NetMsgType::GETCFILTERS,  NetMsgType::GETCFHEADERS,
                           NetMsgType::GETCFCHECKPT, NetMsgType::GETDATA};

std::vector<uint8_t> Bytes(const DataStream& s)
{
    const auto* p{reinterpret_cast<const uint8_t*>(s.data())};
    return {p, p + s.size()};
}

// A block hash the node has (the first half of its chain), one it only may
// hear of, or any 32 bytes.
uint256 StopHash(fuzzp2p::Node& node, FuzzInput& in)
{
    if (in.Bool()) {
        uint256 h;
        const auto b{in.Bytes(32)};
        std::copy(b.begin(), b.end(), h.begin());
        return h;
    }
    return node.chain[in.IntegralInRange<size_t>(0, node.chain.size() - 1)].GetHash();
}

std::vector<uint8_t> FilterPayload(fuzzp2p::Node& node, const std::string& type, FuzzInput& in)
{
    if (in.Bool()) return in.Bytes(in.IntegralInRange<size_t>(0, 256));
    DataStream s;
    if (type == NetMsgType::FILTERLOAD) {
        CBloomFilter f;
        // Around the size limit now and then, small otherwise.
        const size_t n{in.Bool() ? in.IntegralInRange<size_t>(35990, 36010) : in.IntegralInRange<size_t>(0, 64)};
        const auto fill{in.Integral<uint8_t>()};
        f.m_data.assign(n, fill);
        f.m_hash_funcs = in.IntegralInRange<uint32_t>(0, 60);
        f.m_tweak = in.Integral<uint32_t>();
        f.m_flags = in.Integral<uint8_t>();
        s << f;
    } else if (type == NetMsgType::FILTERADD) {
        const size_t n{in.Bool() ? in.IntegralInRange<size_t>(515, 525) : in.IntegralInRange<size_t>(0, 40)};
        s << std::vector<uint8_t>(n, in.Integral<uint8_t>());
    } else if (type == NetMsgType::GETCFILTERS || type == NetMsgType::GETCFHEADERS) {
        s << in.IntegralInRange<uint8_t>(0, 1) << in.IntegralInRange<uint32_t>(0, 25) << StopHash(node, in);
    } else if (type == NetMsgType::GETCFCHECKPT) {
        s << in.IntegralInRange<uint8_t>(0, 1) << StopHash(node, in);
    } else if (type == NetMsgType::GETDATA) {
        std::vector<CInv> invs;
        for (size_t n{in.IntegralInRange<size_t>(1, 4)}; n > 0; --n) invs.emplace_back(MSG_FILTERED_BLOCK, StopHash(node, in));
        s << invs;
    }
    return Bytes(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    fuzzp2p::Node& node{fuzzp2p::TheNode()};
    static FilterIndex filter_index{node};
    node.ignore_send_pause = true;
    const ServiceFlags offered{in.Bool() ? ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM | NODE_COMPACT_FILTERS)
                                         : ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    auto peer{node.NewPeer(fuzzp2p::PickConnectionType(in), offered)};
    if (in.IntegralInRange<uint8_t>(0, 3) != 0) node.Handshake(*peer, in);
    for (int i = 0; i < 12 && !in.empty() && !peer->m_disconnect; ++i) {
        const std::string& type{kTypes[in.IntegralInRange<size_t>(0, std::size(kTypes) - 1)]};
        node.Deliver(*peer, type, FilterPayload(node, type, in));
    }
    node.Finish(*peer);
    return 0;
}
