/*
 * Keeps the pool's transactions in one multi-index table, with a map from spent outpoint to
 * spender and running totals beside it, and leaves ordering, limits and chunk selection to the
 * TxGraph whose handles the entries derive from. New transactions come in through a ChangeSet:
 * entries are staged, parents linked, limits or diagrams asked for, then Commit moves the nodes
 * into the table. Removals end in removeUnchecked, which undoes what IndexNewEntry recorded, so
 * the two must stay mirror images. Locked methods call others that lock the pool mutex again, so
 * it has to be recursive. A coins view at the end shows pool outputs as coins.
 */
#include <txmempool.h>

#include <chain.h>
#include <coins.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <memusage.h>
#include <policy/settings.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The graph sums fees over clusters and the whole pool: a modified fee
// saturated by prioritisation would overflow those sums, so the graph holds
// it clamped to the money range.
CAmount GraphFee(CAmount modified_fee) { return std::clamp(modified_fee, -MAX_MONEY, MAX_MONEY); }

// The downcast holds only because the pool links nothing but CTxMemPoolEntry objects into its
// graph; a bare Ref inserted there would make this undefined behaviour.
const CTxMemPoolEntry& EntryOf(const TxGraph::Ref& ref)
{
    return static_cast<const CTxMemPoolEntry&>(ref);
}

} // namespace

bool TestLockPointValidity(CChain& chain, const LockPoints& lp)
{
    // Without a recorded block there is nothing a reorganisation could have disconnected, so the
    // lock points stand.
    if (lp.maxInputBlock == nullptr) return true;
    return chain.Contains(lp.maxInputBlock);
}

// Counts heap use by capacity rather than by size, because the spare room of a vector is allocated
// as well. The entry constructor calls this once and keeps the result.
size_t TransactionUsage(const CTransaction& tx)
{
    size_t usage = 192;
    usage += memusage::MallocUsage(tx.vin.capacity() * sizeof(CTxIn));
    usage += memusage::MallocUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const CTxIn& in : tx.vin) {
        usage += memusage::DynamicUsage(in.scriptSig);
        usage += memusage::MallocUsage(in.scriptWitness.stack.capacity() * sizeof(std::vector<unsigned char>));
        for (const auto& item : in.scriptWitness.stack) usage += memusage::MallocUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) usage += memusage::DynamicUsage(out.scriptPubKey);
    return usage;
}

// The modified fee starts out equal to the base fee; a stored prioritisation is added afterwards,
// by StageNewEntry for a new entry or by PrioritiseTransaction for one already in the pool.
CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int entry_height,
                                 uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lp)
    : m_tx{tx}, m_fee{fee}, m_tx_weight{GetTransactionWeight(*tx)}, m_usage_size{TransactionUsage(*tx)},
      m_time{time}, m_entry_sequence{entry_sequence}, m_entry_height{entry_height},
      m_spends_coinbase{spends_coinbase}, m_sigop_cost{sigop_cost}, m_modified_fee{fee}, m_lock_points{lp}
{
}

int32_t CTxMemPoolEntry::GetVirtualSize() const
{
    return static_cast<int32_t>(GetVirtualTransactionSize(m_tx_weight, m_sigop_cost, nBytesPerSigOp));
}

// This is the unit of the graph's sizes: StageNewEntry passes the same adjusted weight to
// InsertTx. Diagram sizes are therefore compared with sums of this value, while totalTxSize sums
// virtual sizes.
int32_t CTxMemPoolEntry::GetAdjustedWeight() const
{
    return static_cast<int32_t>(GetSigOpsAdjustedWeight(m_tx_weight, m_sigop_cost, nBytesPerSigOp));
}

// Saturates instead of overflowing, so a huge prioritisation pins the fee at the end of the
// integer range. It is const because set elements are; the modified fee is no key of the table, so
// changing it in place leaves the indexes valid.
void CTxMemPoolEntry::UpdateModifiedFee(CAmount fee_diff) const
{
    m_modified_fee = SaturatingAdd(m_modified_fee, fee_diff);
}

// ---------------------------------------------------------------------------
// Construction and lookups.

CTxMemPool::CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error)
    : m_last_rolling_fee_update{GetTime()}
{
    opts.check_frequency = std::clamp<int32_t>(opts.check_frequency, 0, 1'000'000);
    // A non-zero pool limit has to hold forty clusters of the largest size. With a cluster limit
    // of 101,000 vB, cluster_bytes is 4,040,000, and a smaller pool limit is reported as needing
    // at least 5 MB, since the quotient is rounded up. Zero is let through. The constructor only
    // sets the error and goes on building, so the caller has to look at it.
    const int64_t cluster_bytes = opts.cluster_size_limit_vbytes * 40;
    if (opts.max_pool_bytes < 0 || (opts.max_pool_bytes > 0 && opts.max_pool_bytes < cluster_bytes)) {
        error = Untranslated(tinyformat::format("-maxmempool must be at least %d MB",
                                       static_cast<int64_t>(std::ceil(cluster_bytes / 1'000'000.0))));
    }
    m_opts = opts;
    // The graph measures clusters in weight, hence the factor of four: 101,000 vB becomes 404,000.
    m_txgraph = MakeTxGraph(
        static_cast<unsigned>(m_opts.cluster_count_limit), static_cast<uint64_t>(m_opts.cluster_size_limit_vbytes) * 4,
        POOL_GRAPH_ACCEPTABLE_COST, [](const TxGraph::Ref& a, const TxGraph::Ref& b) {
            // Two different pool transactions never share a txid, so this gives the total order
            // the graph wants for its tie-breaks, and the mining order does not depend on
            // insertion order.
            return EntryOf(a).GetTx().GetHash() <=> EntryOf(b).GetTx().GetHash();
        });
}

CTxMemPool::~CTxMemPool()
{
    // Entries before the graph: their handles release themselves from it.
    m_builder.reset();
    // mapNextTx is keyed by pointers into the inputs of the pool's transactions, so it is emptied
    // before mapTx lets go of them. The builder went first because the graph must not change while
    // one exists.
    m_fee_deltas.clear();
    mapNextTx.clear();
    m_unbroadcast_set.clear();
    m_wtxid_vector.clear();
    mapTx.clear();
    m_txgraph.reset();
}

CTxMemPool::txiter CTxMemPool::IterOf(const TxGraph::Ref* ref) const
{
    // Works without a lookup, but only for an entry that lives in mapTx itself. A handle of an
    // entry still held in a change set must not be passed here.
    return mapTx.iterator_to(EntryOf(*ref));
}

std::vector<CTxMemPool::txiter> CTxMemPool::IterOf(const std::vector<TxGraph::Ref*>& refs) const
{
    std::vector<txiter> out;
    out.reserve(refs.size());
    for (const TxGraph::Ref* ref : refs) out.push_back(IterOf(ref));
    return out;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Txid& txid) const
{
    auto it = mapTx.find(txid);
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Wtxid& wtxid) const
{
    const auto& index = mapTx.get<index_by_wtxid>();
    auto it = index.find(wtxid);
    if (it == index.end()) return std::nullopt;
    // Projects the wtxid position onto the primary index, since txiter is an iterator of index 0.
    return mapTx.project<0>(it);
}

const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    auto it = mapTx.find(txid);
    return it == mapTx.end() ? nullptr : &*it;
}

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    LOCK(m_pool_mutex);
    auto it = mapTx.find(txid);
    return it == mapTx.end() ? nullptr : it->GetSharedTx();
}

bool CTxMemPool::exists(const Txid& txid) const
{
    LOCK(m_pool_mutex);
    return mapTx.count(txid) != 0;
}

bool CTxMemPool::exists(const Wtxid& wtxid) const
{
    LOCK(m_pool_mutex);
    return mapTx.get<index_by_wtxid>().count(wtxid) != 0;
}

unsigned long CTxMemPool::size() const
{
    LOCK(m_pool_mutex);
    return mapTx.size();
}

// Skips unknown txids, unlike LookupEntries, which gives up on the first one.
CTxMemPool::EntrySet CTxMemPool::LookupEntrySet(const std::set<Txid>& txids) const
{
    EntrySet out;
    for (const Txid& txid : txids) {
        if (auto it = GetIter(txid)) out.insert(*it);
    }
    return out;
}

std::vector<CTxMemPool::txiter> CTxMemPool::LookupEntries(const std::vector<Txid>& txids) const
{
    std::vector<txiter> out;
    out.reserve(txids.size());
    for (const Txid& txid : txids) {
        auto it = GetIter(txid);
        // One missing transaction empties the whole result, so a non-empty answer matches the
        // request position by position.
        if (!it) return {};
        out.push_back(*it);
    }
    return out;
}

std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::GetPoolParents(const CTxMemPoolEntry& entry) const
{
    LOCK(m_pool_mutex);
    // The set merges several inputs that spend the same parent, so a parent is returned once, in
    // txid order.
    std::set<Txid> prevouts;
    for (const CTxIn& in : entry.GetTx().vin) prevouts.insert(in.prevout.hash);
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> out;
    for (const Txid& txid : prevouts) {
        if (auto it = GetIter(txid)) out.emplace_back(**it);
    }
    return out;
}

std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::GetPoolChildren(const CTxMemPoolEntry& entry) const
{
    LOCK(m_pool_mutex);
    std::vector<const CTxMemPoolEntry*> children;
    const Txid& txid = entry.GetTx().GetHash();
    const COutPoint first{txid, 0};
    // The map orders its pointer keys by the outpoints they point to, so the spent outputs of one
    // transaction form a run starting at output 0. The walk begins there and stops at the first
    // key with another hash; unspent outputs are simply not in it.
    for (auto it = mapNextTx.lower_bound(&first); it != mapNextTx.end() && it->first->hash == txid; ++it) {
        children.push_back(&*it->second);
    }
    // A child that spends several outputs shows up once for each of them. Sorting by hash puts
    // those equal pointers side by side so that unique can drop the repeats.
    std::sort(children.begin(), children.end(), CompareIteratorByHash{});
    children.erase(std::unique(children.begin(), children.end()), children.end());
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> out;
    out.reserve(children.size());
    for (const CTxMemPoolEntry* child : children) out.emplace_back(*child);
    return out;
}

bool CTxMemPool::SpendsNoPoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& in : tx.vin) {
        if (exists(in.prevout.hash)) return false;
    }
    return true;
}

// Gathers the full clusters around the given transactions, each cluster once. Unknown txids are
// skipped. An empty result means either that none was found or that the gathering went over
// MAX_GATHERED_TRANSACTIONS.
std::vector<CTxMemPool::txiter> CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    std::vector<txiter> out;
    std::set<const TxGraph::Ref*> seen;
    for (const Txid& txid : txids) {
        auto it = GetIter(txid);
        if (!it) continue;
        auto cluster = m_txgraph->ClusterTxs(**it, TxGraph::Level::MAIN);
        // The first transaction of the linearization stands for its cluster: two txids of one
        // cluster get the same front as long as the graph is not changed in between.
        if (cluster.empty() || !seen.insert(cluster.front()).second) continue;
        for (const TxGraph::Ref* ref : cluster) out.push_back(IterOf(ref));
        // Tested after a whole cluster was added, so the list is never cut in the middle of one;
        // it is dropped entirely instead.
        if (out.size() > MAX_GATHERED_TRANSACTIONS) return {};
    }
    return out;
}

// Adds to the set without clearing it, so ExpireOlderThan can gather the union over many starting
// points. The entry itself is among its descendants.
CTxMemPool::txiter CTxMemPool::CalculateDescendants(const CTxMemPoolEntry& entry, EntrySet& descendants) const
{
    for (const TxGraph::Ref* ref : m_txgraph->DescendantsOf(entry, TxGraph::Level::MAIN)) {
        descendants.insert(IterOf(ref));
    }
    return mapTx.iterator_to(entry);
}

const CTxMemPoolEntry* CTxMemPool::GetConflictTx(const COutPoint& prevout) const
{
    auto it = mapNextTx.find(&prevout);
    return it == mapNextTx.end() ? nullptr : &*it->second;
}

bool CTxMemPool::isSpent(const COutPoint& outpoint) const
{
    LOCK(m_pool_mutex);
    return mapNextTx.count(&outpoint) != 0;
}

// ---------------------------------------------------------------------------
// Queries in mining order.

std::vector<CTxMemPool::txiter> CTxMemPool::GetSortedIterators() const
{
    std::vector<txiter> out;
    out.reserve(mapTx.size());
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) out.push_back(it);
    std::sort(out.begin(), out.end(), [this](const txiter& a, const txiter& b) {
        // Asks the graph for each comparison, so main must not be oversized here. Parents come
        // before their children in this order, which check relies on when it replays the pool.
        return m_txgraph->CompareInMainOrder(*a, *b) < 0;
    });
    return out;
}

std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::GetSortedEntries() const
{
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> out;
    const auto its = GetSortedIterators();
    out.reserve(its.size());
    for (const txiter& it : its) out.emplace_back(*it);
    return out;
}

std::vector<TxMempoolInfo> CTxMemPool::GetSortedTxInfos() const
{
    LOCK(m_pool_mutex);
    std::vector<TxMempoolInfo> out;
    const auto its = GetSortedIterators();
    out.reserve(its.size());
    for (const txiter& it : its) {
        // The last field is the prioritisation in effect, taken as modified minus base fee. It
        // saturates because the modified fee may itself sit at the end of the range.
        out.push_back(TxMempoolInfo{it->GetSharedTx(), it->GetTime(), it->GetFee(), it->GetVirtualSize(),
                                    SaturatingSub(it->GetModifiedFee(), it->GetFee())});
    }
    return out;
}

bool CTxMemPool::CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const
{
    LOCK(m_pool_mutex);
    // Unknown transactions sort before known ones, and two unknown ones count as equivalent.
    // Testing b first is what gives false when both are missing, which a strict ordering needs.
    auto j = GetIter(b);
    if (!j) return false;
    auto i = GetIter(a);
    if (!i) return true;
    return CompareMiningScoreWithTopology(**i, **j);
}

bool CTxMemPool::CompareMiningScoreWithTopology(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    return m_txgraph->CompareInMainOrder(a, b) < 0;
}

// Totals cover the entry itself. A child of 100 vB paying 500 with one parent of 200 vB paying
// 1,000 gives count 2, size 300 and fees 1,500. Fees are modified fees and may be saturated, hence
// the saturating sum.
CTxMemPool::RelativesData CTxMemPool::CalculateAncestorData(const CTxMemPoolEntry& entry) const
{
    RelativesData out;
    for (const TxGraph::Ref* ref : m_txgraph->AncestorsOf(entry, TxGraph::Level::MAIN)) {
        const CTxMemPoolEntry& e = EntryOf(*ref);
        ++out.count;
        out.size += e.GetVirtualSize();
        out.fees = SaturatingAdd(out.fees, e.GetModifiedFee());
    }
    return out;
}

CTxMemPool::RelativesData CTxMemPool::CalculateDescendantData(const CTxMemPoolEntry& entry) const
{
    RelativesData out;
    for (const TxGraph::Ref* ref : m_txgraph->DescendantsOf(entry, TxGraph::Level::MAIN)) {
        const CTxMemPoolEntry& e = EntryOf(*ref);
        ++out.count;
        out.size += e.GetVirtualSize();
        out.fees = SaturatingAdd(out.fees, e.GetModifiedFee());
    }
    return out;
}

size_t CTxMemPool::CountAncestors(const CTxMemPoolEntry& entry) const
{
    LOCK(m_pool_mutex);
    return m_txgraph->AncestorsOf(entry, TxGraph::Level::MAIN).size();
}

size_t CTxMemPool::CountDescendants(const CTxMemPoolEntry& entry) const
{
    LOCK(m_pool_mutex);
    return m_txgraph->DescendantsOf(entry, TxGraph::Level::MAIN).size();
}

bool CTxMemPool::HasDescendants(const Txid& txid) const
{
    LOCK(m_pool_mutex);
    auto it = GetIter(txid);
    if (!it) return false;
    // The transaction counts as its own descendant, so a childless one yields exactly 1.
    return m_txgraph->DescendantsOf(**it, TxGraph::Level::MAIN).size() > 1;
}

// Returns the ancestors without the entry itself. It serves pool entries as well as entries that
// exist only in a change set; the empty answer from main tells the two apart, because a
// transaction in main has at least itself as ancestor.
CTxMemPool::EntrySet CTxMemPool::GetAncestorEntries(const CTxMemPoolEntry& entry) const
{
    EntrySet out;
    auto ancestors = m_txgraph->AncestorsOf(entry, TxGraph::Level::MAIN);
    if (!ancestors.empty()) {
        for (const TxGraph::Ref* ref : ancestors) {
            if (ref != &entry) out.insert(IterOf(ref));
        }
        return out;
    }
    // Not in main (only staged): follow the inputs to the pool parents.
    EntrySet parents;
    for (const CTxIn& in : entry.GetTx().vin) {
        if (auto it = GetIter(in.prevout.hash)) parents.insert(*it);
    }
    for (const txiter& parent : parents) {
        // The parents' own ancestor sets include the parents, so nothing has to be added for them.
        // Parents that are themselves only staged are not found through GetIter and are left out.
        for (const TxGraph::Ref* ref : m_txgraph->AncestorsOf(*parent, TxGraph::Level::MAIN)) out.insert(IterOf(ref));
    }
    return out;
}

void CTxMemPool::GetTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count,
                                        size_t* ancestorsize, CAmount* ancestorfees) const
{
    LOCK(m_pool_mutex);
    auto it = GetIter(txid);
    if (!it) {
        // Only the two counts are zeroed for an unknown transaction; the optional size and fee
        // outputs keep whatever the caller had in them.
        ancestors = cluster_count = 0;
        return;
    }
    const RelativesData data = CalculateAncestorData(**it);
    ancestors = data.count;
    if (ancestorsize) *ancestorsize = data.size;
    if (ancestorfees) *ancestorfees = data.fees;
    cluster_count = m_txgraph->ClusterTxs(**it, TxGraph::Level::MAIN).size();
}

std::vector<const CTxMemPoolEntry*> CTxMemPool::GetCluster(const Txid& txid) const
{
    std::vector<const CTxMemPoolEntry*> out;
    auto it = GetIter(txid);
    if (!it) return out;
    for (const TxGraph::Ref* ref : m_txgraph->ClusterTxs(**it, TxGraph::Level::MAIN)) out.push_back(&EntryOf(*ref));
    return out;
}

size_t CTxMemPool::CountClusters(const EntrySet& entries) const
{
    std::vector<const TxGraph::Ref*> refs;
    refs.reserve(entries.size());
    for (const txiter& it : entries) refs.push_back(&*it);
    return m_txgraph->CountClustersOf(refs, TxGraph::Level::MAIN);
}

void CTxMemPool::StartBuilder()
{
    // One builder at a time. Since the graph must not change during its life, no entry may be
    // added, removed or reprioritised between StartBuilder and StopBuilder.
    Assert(!m_builder);
    m_builder = m_txgraph->MakeBlockBuilder();
}

// Appends to the caller's vector without clearing it, so a caller that walks several chunks
// empties it in between or collects them all. A zero feerate is returned both at the end of the
// walk and when no builder is running.
FeePerWeight CTxMemPool::CurrentBuilderChunk(std::vector<std::reference_wrapper<const CTxMemPoolEntry>>& entries)
{
    if (!m_builder) return {};
    auto chunk = m_builder->GetCurrentChunk();
    if (!chunk) return {};
    for (const TxGraph::Ref* ref : chunk->first) entries.emplace_back(EntryOf(*ref));
    return chunk->second;
}

// Include and Skip dereference the builder directly, so they are valid only between StartBuilder
// and StopBuilder.
void CTxMemPool::IncludeBuilderChunk() { m_builder->Include(); }
void CTxMemPool::SkipBuilderChunk() { m_builder->Skip(); }
void CTxMemPool::StopBuilder() { m_builder.reset(); }

// Builds the cumulative fee and size after each chunk, best chunk first. Chunks of fee 1,000 and
// size 400, then fee 300 and size 600, give the points (0, 0), (1000, 400) and (1300, 1000). It
// starts its own builder, so it cannot be called while another is open.
std::vector<CTxMemPool::DiagramPoint> CTxMemPool::GetFeerateDiagram() const
{
    // The builder is the pool's, but the walk leaves the pool as it was.
    auto* self = const_cast<CTxMemPool*>(this);
    std::vector<DiagramPoint> out{DiagramPoint{}};
    self->StartBuilder();
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> dummy;
    // The zero value marks the end. A real chunk holds at least one transaction and so has a size
    // above zero, even when its fee is zero.
    for (FeePerWeight chunk = self->CurrentBuilderChunk(dummy); !(chunk == FeePerWeight{0, 0});
         chunk = self->CurrentBuilderChunk(dummy)) {
        out.push_back(DiagramPoint{out.back().fee + chunk.fee, out.back().size + chunk.size});
        self->IncludeBuilderChunk();
        dummy.clear();
    }
    self->StopBuilder();
    return out;
}

std::vector<CTxMemPool::PrioritisationInfo> CTxMemPool::GetPrioritisedTransactions() const
{
    LOCK(m_pool_mutex);
    std::vector<PrioritisationInfo> out;
    out.reserve(m_fee_deltas.size());
    for (const auto& [txid, delta] : m_fee_deltas) {
        const auto it = GetIter(txid);
        // The modified fee is given only for transactions in the pool; a delta can also be stored
        // for one that has not arrived yet.
        out.push_back(PrioritisationInfo{it.has_value(), delta,
                                         it ? std::optional<CAmount>{(*it)->GetModifiedFee()} : std::nullopt, txid});
    }
    return out;
}

// An estimate from fixed amounts per element plus the measured parts. TrimToSize loops on this
// value, so it has to fall as entries leave; a part that did not shrink would make that loop evict
// more than it should. The wtxid vector counts by capacity, which is why removeUnchecked gives
// spare room back.
size_t CTxMemPool::DynamicMemoryUsage() const
{
    LOCK(m_pool_mutex);
    return 224 * mapTx.size() + 64 * mapNextTx.size() + 96 * m_fee_deltas.size() +
           memusage::MallocUsage(m_wtxid_vector.capacity() * sizeof(m_wtxid_vector[0])) + cachedInnerUsage +
           m_txgraph->MainMemoryUsage();
}

void CTxMemPool::SetLoadTried(bool load_tried)
{
    LOCK(m_pool_mutex);
    m_load_tried = load_tried;
}

bool CTxMemPool::GetLoadTried() const
{
    LOCK(m_pool_mutex);
    return m_load_tried;
}

// Recomputes from the entries what the pool keeps incrementally and asserts that both agree. It
// opens a block builder through GetFeerateDiagram, so none may be active when it is called.
void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const
{
    if (m_opts.check_frequency == 0) return;
    // Runs on average once in check_frequency calls: a frequency of 1 checks on each call, 100 on
    // about one in a hundred.
    if (FastRandomContext().RandRange(static_cast<uint64_t>(m_opts.check_frequency)) != 0) return;

    LOCK(m_pool_mutex);
    LogDebug(VeltrixLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());

    Assert(!m_txgraph->IsOversized(TxGraph::Level::MAIN));
    m_txgraph->CheckConsistency();

    uint64_t check_total{0};
    int64_t check_total_adjusted_weight{0};
    CAmount check_total_fee{0};
    CAmount check_total_modified_fee{0};
    uint64_t inner_usage{0};

    // A throwaway cache on top of the active tip: the replay below spends and adds coins in it,
    // and without a flush none of that reaches the real view.
    CCoinsViewCache mempoolDuplicate(const_cast<CCoinsViewCache*>(&active_coins_tip));

    const auto score_with_topo = GetSortedIterators();
    const auto diagram = GetFeerateDiagram();
    // Each chunk holds at least one transaction and the diagram has one extra point for the
    // origin, so it cannot have more points than transactions plus one.
    Assert(diagram.size() <= score_with_topo.size() + 1);
    Assert(diagram.size() >= 1);
    auto diagram_iter = diagram.cbegin();
    std::optional<Wtxid> last_wtxid;

    const auto comp = [](const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) {
        return a.GetTx().GetHash() == b.GetTx().GetHash();
    };
    for (const txiter& it : score_with_topo) {
        Assert(diagram_iter->size >= check_total_adjusted_weight);
        // Moves to the next point when the running totals reach a chunk boundary. With two
        // transactions of weight 200 in a first chunk and one of 200 in a second, the points lie
        // at 0, 400 and 600: the first transaction steps past 0, the second matches nothing, the
        // third steps past 400. The point at 600 remains for the step after the loop.
        if (diagram_iter->fee == check_total_modified_fee && diagram_iter->size == check_total_adjusted_weight) {
            ++diagram_iter;
        }
        const CTransaction& tx = it->GetTx();
        check_total += it->GetVirtualSize();
        check_total_adjusted_weight += it->GetAdjustedWeight();
        check_total_fee += it->GetFee();
        // Clamped in the same way as the fees given to the graph; summing raw modified fees would
        // not match the diagram after an extreme prioritisation.
        check_total_modified_fee += GraphFee(it->GetModifiedFee());
        inner_usage += it->DynamicMemoryUsage();
        // Neighbours have to compare as strictly less, so this also catches two entries the graph
        // would consider equal.
        if (last_wtxid) Assert(CompareMiningScoreWithTopology(*last_wtxid, tx.GetWitnessHash()));
        last_wtxid = tx.GetWitnessHash();

        std::set<const CTxMemPoolEntry*, CompareIteratorByHash> setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            if (auto parent = GetIter(txin.prevout.hash)) {
                const CTransaction& tx2 = (*parent)->GetTx();
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(&**parent);
            }
            // Holds because the walk is in mining order: a pool parent was replayed earlier and
            // has left its outputs in the cache. Order and coin availability are thus tested
            // together.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            auto it3 = mapNextTx.find(&txin.prevout);
            Assert(it3 != mapNextTx.end());
            // Compares addresses, not values: the key has to point into this very transaction,
            // otherwise it could dangle once another copy is freed.
            Assert(it3->first == &txin.prevout);
            Assert(&it3->second->GetTx() == &tx);
        }
        std::set<const CTxMemPoolEntry*, CompareIteratorByHash> setParentsStored;
        for (const auto& p : GetPoolParents(*it)) setParentsStored.insert(&p.get());
        Assert(setParentCheck.size() == setParentsStored.size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), setParentsStored.begin(),
                          [&](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) { return comp(*a, *b); }));

        std::set<const CTxMemPoolEntry*, CompareIteratorByHash> setChildrenCheck;
        const COutPoint first{tx.GetHash(), 0};
        for (auto iter = mapNextTx.lower_bound(&first); iter != mapNextTx.end() && iter->first->hash == tx.GetHash(); ++iter) {
            auto childit = mapTx.find(iter->second->GetTx().GetHash());
            Assert(childit != mapTx.end());
            setChildrenCheck.insert(&*childit);
        }
        std::set<const CTxMemPoolEntry*, CompareIteratorByHash> setChildrenStored;
        for (const auto& c : GetPoolChildren(*it)) setChildrenStored.insert(&c.get());
        Assert(setChildrenCheck.size() == setChildrenStored.size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), setChildrenStored.begin(),
                          [&](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) { return comp(*a, *b); }));

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        Assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, static_cast<int>(spendheight), txfee));
        // Spending the inputs makes a second pool transaction with the same prevout fail at
        // HaveCoin, so double spends inside the pool are caught here.
        for (const CTxIn& input : tx.vin) mempoolDuplicate.SpendCoin(input.prevout);
        AddCoins(mempoolDuplicate, tx, std::numeric_limits<int>::max());
    }
    // The loop above goes from entries to the map; this one goes the other way and finds keys left
    // behind by a transaction that is gone.
    for (const auto& [outpoint, entry] : mapNextTx) {
        auto it2 = mapTx.find(entry->GetTx().GetHash());
        Assert(it2 != mapTx.end());
    }
    // After the last transaction the iterator stands on the final point, or on the origin when the
    // pool is empty; one step has to reach the end exactly.
    ++diagram_iter;
    Assert(diagram_iter == diagram.cend());

    Assert(totalTxSize == check_total);
    Assert(m_total_fee == check_total_fee);
    Assert(diagram.back().fee == check_total_modified_fee);
    Assert(diagram.back().size == check_total_adjusted_weight);
    Assert(inner_usage == cachedInnerUsage);
}

// ---------------------------------------------------------------------------
// Change sets, application and removal.

std::unique_ptr<CTxMemPool::ChangeSet> CTxMemPool::OpenChangeSet()
{
    return std::make_unique<ChangeSet>(this);
}

namespace {
// Builds constructor arguments for a second table of the same type. The tuple follows the order of
// the table's indexes: txid, wtxid, entry time. An index added to or moved in
// indexed_transaction_set has to be mirrored here.
indexed_transaction_set::ctor_args_list StagedArgs(const indexed_transaction_set& pool_entries)
{
    indexed_transaction_set::ctor_args_list args = boost::make_tuple(
        indexed_transaction_set::nth_index<0>::type::ctor_args(size_t{0}, mempoolentry_txid{}, pool_entries.get<0>().hash_function(), std::equal_to<Txid>{}),
        indexed_transaction_set::nth_index<1>::type::ctor_args(size_t{0}, mempoolentry_wtxid{}, pool_entries.get<1>().hash_function(), std::equal_to<Wtxid>{}),
        indexed_transaction_set::nth_index<2>::type::ctor_args(mempoolentry_time{}, std::less<int64_t>{}));
    return args;
}
} // namespace

// The staged entries hash with the pool's own keys: a fresh pair per
// change set would cost two random seedings per index.
CTxMemPool::ChangeSet::ChangeSet(CTxMemPool* pool)
    : m_target_pool{pool},
      m_staged_entries{StagedArgs(pool->mapTx)}
{
    // The graph has a single staging level and this opens it, so only one change set can be alive
    // per pool at a time.
    m_target_pool->m_txgraph->BeginStaging();
}

CTxMemPool::ChangeSet::~ChangeSet()
{
    // Commit has already merged the staging level, so this applies only to an abandoned change
    // set. The level is dropped first, then the entries whose handles pointed into it; queued
    // removals vanish with it and the pool keeps those transactions.
    if (m_target_pool->m_txgraph->StagingActive()) m_target_pool->m_txgraph->DiscardStaging();
    m_removals.clear();
    m_ancestor_cache.clear();
    m_staged_order.clear();
    m_staged_entries.clear();
}

CTxMemPool::ChangeSet::TxHandle CTxMemPool::ChangeSet::StageNewEntry(const CTransactionRef& tx, CAmount fee, int64_t time,
                                                                     unsigned int entry_height, uint64_t entry_sequence,
                                                                     bool spends_coinbase, int64_t sigops_cost, LockPoints lp)
{
    LOCK(m_target_pool->m_pool_mutex);
    // A new entry may be the parent or child of ones already linked, so the next limit check or
    // commit has to run the linking again.
    m_parents_linked = false;
    CAmount delta{0};
    m_target_pool->AddStoredFeeDelta(tx->GetHash(), delta);
    const int64_t weight = GetTransactionWeight(*tx);
    const int64_t adjusted = GetSigOpsAdjustedWeight(weight, sigops_cost, nBytesPerSigOp);
    auto [it, inserted] = m_staged_entries.emplace(tx, fee, time, entry_height, entry_sequence, spends_coinbase, sigops_cost, lp);
    // A txid staged twice stays one entry.
    if (!inserted) return it;
    // The graph writes its link into the handle part of the entry. That part is no key of the
    // table, so casting away the const leaves the indexes intact.
    auto& entry = const_cast<CTxMemPoolEntry&>(*it);
    // The graph gets the base fee first and the prioritised one right after, through ChangeTxFee,
    // where GraphFee clamps it to the money range.
    m_target_pool->m_txgraph->InsertTx(entry, FeePerWeight{fee, static_cast<int32_t>(adjusted)});
    if (delta != 0) {
        entry.UpdateModifiedFee(delta);
        m_target_pool->m_txgraph->ChangeTxFee(entry, GraphFee(entry.GetModifiedFee()));
    }
    // Apply inserts in this order. The iterators stay valid because the table is node based and
    // its entries do not move when others are added.
    m_staged_order.push_back(it);
    return it;
}

void CTxMemPool::ChangeSet::MarkForRemoval(TxHandle it)
{
    LOCK(m_target_pool->m_pool_mutex);
    // The insert result guards the graph call, so marking the same entry twice queues one removal
    // only.
    if (m_removals.insert(it).second) m_target_pool->m_txgraph->EraseTx(*it);
}

// Runs after staging rather than inside StageNewEntry, so a parent staged later than its child is
// still found. Pool entries are looked up first, then staged ones; an input found in neither adds
// no dependency. A later run declares the links of earlier entries again.
void CTxMemPool::ChangeSet::LinkStagedParents()
{
    LOCK(m_target_pool->m_pool_mutex);
    for (const TxHandle& staged : m_staged_order) {
        for (const CTxIn& in : staged->GetTx().vin) {
            const CTxMemPoolEntry* parent{nullptr};
            auto pool_it = m_target_pool->mapTx.find(in.prevout.hash);
            if (pool_it != m_target_pool->mapTx.end()) {
                parent = &*pool_it;
            } else {
                auto staged_it = m_staged_entries.find(in.prevout.hash);
                if (staged_it != m_staged_entries.end()) parent = &*staged_it;
            }
            if (parent) m_target_pool->m_txgraph->DeclareDependency(*parent, *staged);
        }
    }
    m_parents_linked = true;
}

bool CTxMemPool::ChangeSet::FitsClusterLimits()
{
    LOCK(m_target_pool->m_pool_mutex);
    // Without the dependencies each staged transaction would look like a cluster of its own, and
    // the limits would be judged on clusters that are too small.
    if (!m_parents_linked) LinkStagedParents();
    return !m_target_pool->m_txgraph->IsOversized(TxGraph::Level::TOPMOST);
}

util::Result<std::pair<std::vector<FeeSizePair>, std::vector<FeeSizePair>>> CTxMemPool::ChangeSet::BuildFeerateDiagrams()
{
    LOCK(m_target_pool->m_pool_mutex);
    // Diagrams need the chunks of the staged clusters, which the graph provides only for a level
    // that is not oversized. The limit check also links the parents, so the diagrams see the full
    // clusters.
    if (!FitsClusterLimits()) return util::Error{Untranslated("cluster size limit exceeded")};
    return m_target_pool->m_txgraph->ReplacementDiagrams();
}

// The result comes from main alone, which staging does not touch, so caching it for the life of
// the change set is sound. Ancestors that are merely staged are not part of it.
CTxMemPool::EntrySet CTxMemPool::ChangeSet::GetStagedAncestors(TxHandle it)
{
    auto cached = m_ancestor_cache.find(it);
    if (cached != m_ancestor_cache.end()) return cached->second;
    LOCK(m_target_pool->m_pool_mutex);
    EntrySet ancestors = m_target_pool->GetAncestorEntries(*it);
    m_ancestor_cache.emplace(it, ancestors);
    return ancestors;
}

void CTxMemPool::ChangeSet::Commit()
{
    LOCK(m_target_pool->m_pool_mutex);
    // Links the parents if no query did so before. It does not check the limits; a caller that
    // cares asks FitsClusterLimits first.
    if (!m_parents_linked) LinkStagedParents();
    m_target_pool->Apply(this);
    m_staged_entries.clear();
    m_removals.clear();
    m_staged_order.clear();
    m_ancestor_cache.clear();
}

// The order matters. Merging first makes the staged transactions and queued removals part of main.
// The replaced entries then leave before the new ones are indexed: a replacement spends the same
// outpoints, and mapNextTx would keep the old spender's key if it were still there.
void CTxMemPool::Apply(ChangeSet* changeset)
{
    m_txgraph->ApplyStaging();
    RemoveEntrySet(changeset->m_removals, MemPoolRemovalReason::REPLACED);
    for (const txiter& staged : changeset->m_staged_order) {
        // Moves the node itself from one table to the other. The entry keeps its address, so the
        // handle the graph knows stays linked, and nothing is copied, which a Ref would not allow.
        // The staged iterator is spent after this; result.position replaces it.
        auto node = changeset->m_staged_entries.extract(staged);
        auto result = mapTx.insert(std::move(node));
        // The acceptance code never stages what the pool holds; should it,
        // the node is dropped with its handle rather than counted twice.
        if (!result.inserted) continue;
        IndexNewEntry(result.position);
    }
    if (!m_txgraph->ImproveWithin(POOL_GRAPH_IMPROVE_BUDGET)) {
        // A spent budget is no failure: the clusters stay valid, only their order may not be the
        // best yet.
        LogDebug(VeltrixLog::MEMPOOL, "Mempool in non-optimal ordering after addition(s).");
    }
}

void CTxMemPool::IndexNewEntry(txiter it)
{
    cachedInnerUsage += it->DynamicMemoryUsage();
    // The keys point into the entry's own transaction, so they live exactly as long as the entry
    // does and have to be erased before it.
    for (const CTxIn& in : it->GetTx().vin) mapNextTx.emplace(&in.prevout, it);
    ++m_transactions_updated;
    totalTxSize += it->GetVirtualSize();
    m_total_fee += it->GetFee();
    m_wtxid_vector.emplace_back(it->GetTx().GetWitnessHash(), it);
    // The entry remembers its place in the vector so that removeUnchecked can take it out without
    // searching.
    it->m_wtxid_vector_slot = m_wtxid_vector.size() - 1;
}

// Takes out exactly one entry and leaves its descendants alone; callers that need them gone pass
// them in too. No erase is queued in the graph here: destroying the entry releases its handle.
void CTxMemPool::removeUnchecked(txiter it, MemPoolRemovalReason reason)
{
    const uint64_t seq = m_sequence_number++;
    // Block removals are not announced one by one, since removeForBlock reports them together. The
    // sequence number advances for them all the same.
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(it->GetSharedTx(), reason, seq);
    }
    for (const CTxIn& in : it->GetTx().vin) {
        auto next = mapNextTx.find(&in.prevout);
        // Only this entry's own key: another spender would be a broken map.
        if (next != mapNextTx.end() && next->second == it) mapNextTx.erase(next);
    }
    RemoveUnbroadcastTx(it->GetTx().GetHash(), true);

    if (m_wtxid_vector.size() > 1) {
        const size_t slot = it->m_wtxid_vector_slot;
        // Fills the gap with the last element instead of shifting the rest. Removing A from [A, B,
        // C] moves C to slot 0, stores 0 in C and leaves [C, B]. The order of the vector therefore
        // means nothing.
        m_wtxid_vector[slot] = std::move(m_wtxid_vector.back());
        m_wtxid_vector[slot].second->m_wtxid_vector_slot = slot;
        m_wtxid_vector.pop_back();
        // Returns memory once less than half the capacity is in use: with room for 100, the drop
        // to 49 elements triggers it.
        if (m_wtxid_vector.size() * 2 < m_wtxid_vector.capacity()) m_wtxid_vector.shrink_to_fit();
    } else {
        m_wtxid_vector.clear();
    }

    // The same values that IndexNewEntry added are subtracted here, so size, base fee and memory
    // usage of an entry must not change while it is in the pool. Prioritising touches only the
    // modified fee.
    totalTxSize -= it->GetVirtualSize();
    m_total_fee -= it->GetFee();
    cachedInnerUsage -= it->DynamicMemoryUsage();
    // Comes last among the uses of the iterator: the lines above still read the entry, which is
    // gone after this.
    mapTx.erase(it);
    ++m_transactions_updated;
}

void CTxMemPool::RemoveEntrySet(const EntrySet& set, MemPoolRemovalReason reason)
{
    for (const txiter& it : set) removeUnchecked(it, reason);
}

void CTxMemPool::removeRecursive(txiter it, MemPoolRemovalReason reason)
{
    // The list of descendants is complete before the first removal, because each removal changes
    // the graph that the query reads.
    for (const txiter& d : IterOf(m_txgraph->DescendantsOf(*it, TxGraph::Level::MAIN))) removeUnchecked(d, reason);
}

void CTxMemPool::removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason)
{
    if (auto it = GetIter(tx.GetHash())) {
        removeRecursive(*it, reason);
        return;
    }
    // The transaction is not in the pool, but pool entries may still spend its outputs. They are
    // found through the outpoint map and go together with all their descendants.
    std::vector<const TxGraph::Ref*> spenders;
    const COutPoint first{tx.GetHash(), 0};
    for (auto it = mapNextTx.lower_bound(&first); it != mapNextTx.end() && it->first->hash == tx.GetHash(); ++it) {
        spenders.push_back(&*it->second);
    }
    if (spenders.empty()) return;
    for (const txiter& d : IterOf(m_txgraph->DescendantsOfAll(spenders, TxGraph::Level::MAIN))) removeUnchecked(d, reason);
}

void CTxMemPool::RemoveConflictsOf(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        // Looked up afresh for each input: removing one spender takes its descendants along, which
        // may include the spender of another input.
        auto it = mapNextTx.find(&in.prevout);
        if (it == mapNextTx.end()) continue;
        // Copied out of the map, since the removal below erases the map element it came from.
        const txiter spender = it->second;
        if (spender->GetTx().GetHash() == tx.GetHash()) continue;
        ClearFeeDelta(spender->GetTx().GetHash());
        removeRecursive(spender, MemPoolRemovalReason::CONFLICT);
    }
}

void CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx, unsigned int block_height)
{
    std::vector<RemovedMempoolTransactionInfo> removed;
    // Stored deltas alone are reason enough to walk the block, because a confirmed transaction's
    // delta is cleared even if it never was in the pool.
    if (!mapTx.empty() || !mapNextTx.empty() || !m_fee_deltas.empty()) {
        removed.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            if (auto it = GetIter(tx->GetHash())) {
                removed.push_back(RemovedMempoolTransactionInfo{(*it)->GetSharedTx(), (*it)->GetFee(),
                                                                (*it)->GetVirtualSize(), (*it)->GetHeight()});
                // Only the transaction itself leaves; its pool children stay, as the output they
                // spend is now confirmed.
                removeUnchecked(*it, MemPoolRemovalReason::BLOCK);
            }
            // Follows the removal above, so what is still found under the block transaction's
            // inputs is a different spender, whose coins are gone. It is removed with its
            // descendants.
            RemoveConflictsOf(*tx);
            ClearFeeDelta(tx->GetHash());
        }
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(removed, block_height);
    // Restarts the clock of the fee decay and, with the flag below, allows it: GetMinFee lowers
    // the rolling minimum only once a block has arrived since the last eviction raised it.
    m_last_rolling_fee_update = GetTime();
    m_block_since_last_fee_bump = true;
    if (!m_txgraph->ImproveWithin(POOL_GRAPH_IMPROVE_BUDGET)) {
        LogDebug(VeltrixLog::MEMPOOL, "Mempool in non-optimal ordering after block.");
    }
}

void CTxMemPool::removeForReorg(CChain& chain, std::function<bool(txiter)> filter)
{
    std::vector<const TxGraph::Ref*> to_remove;
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) {
        // Collects first and removes later, since erasing entries during this walk would
        // invalidate its iterator.
        if (filter(it)) to_remove.push_back(&*it);
    }
    if (!to_remove.empty()) {
        for (const txiter& d : IterOf(m_txgraph->DescendantsOfAll(to_remove, TxGraph::Level::MAIN))) {
            removeUnchecked(d, MemPoolRemovalReason::REORG);
        }
    }
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) {
        // The filter has to select each entry whose lock points the reorganisation broke, unless
        // it leaves as a descendant of another; a survivor with stale lock points stops the node
        // here.
        Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
    if (!m_txgraph->ImproveWithin(POOL_GRAPH_IMPROVE_BUDGET)) {
        LogDebug(VeltrixLog::MEMPOOL, "Mempool in non-optimal ordering after reorg.");
    }
}

// Connects transactions returned from disconnected blocks with the pool entries that spend them. A
// child already in the pool had no dependency on its parent while that was confirmed, so the links
// are added now, found through the outpoint map.
void CTxMemPool::LinkBlockTransactions(const std::vector<Txid>& txids)
{
    for (auto txid = txids.rbegin(); txid != txids.rend(); ++txid) {
        auto it = GetIter(*txid);
        if (!it) continue;
        const COutPoint first{*txid, 0};
        for (auto next = mapNextTx.lower_bound(&first); next != mapNextTx.end() && next->first->hash == *txid; ++next) {
            auto childIter = mapTx.find(next->second->GetTx().GetHash());
            Assert(childIter != mapTx.end());
            m_txgraph->DeclareDependency(**it, *childIter);
        }
    }
    // The new links can join clusters beyond the limits. Until this trim has run, main may be
    // oversized and must not be asked for clusters, ancestors or mining order.
    for (const txiter& trimmed : IterOf(m_txgraph->TrimToLimits())) {
        removeUnchecked(trimmed, MemPoolRemovalReason::SIZELIMIT);
    }
}

// ---------------------------------------------------------------------------
// Size limit, minimum fee, prioritisation and the unbroadcast set.

void CTxMemPool::RaiseRollingMinimumFee(const CFeeRate& rate)
{
    const double value = static_cast<double>(rate.GetFeePerKvB());
    // The minimum is only ever raised here. Clearing the flag also holds it steady until the next
    // block.
    if (value > m_rolling_minimum_feerate) {
        m_rolling_minimum_feerate = value;
        m_block_since_last_fee_bump = false;
    }
}

// Evicts the worst chunk of the mining order again and again until the usage fits or the pool is
// empty. Whole chunks go, so no remaining child loses its parent.
void CTxMemPool::TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining)
{
    uint32_t removed_count{0};
    CFeeRate max_removed{0};
    while (!mapTx.empty() && DynamicMemoryUsage() > sizelimit) {
        auto [chunk, feerate] = m_txgraph->WorstMainChunk();
        // Converts the chunk's weight to virtual bytes, rounding up: a weight of 401 becomes (401
        // + 3) / 4 = 101.
        CFeeRate removed{feerate.fee, static_cast<int32_t>((static_cast<int64_t>(feerate.size) + 3) / 4)};
        // The new minimum lies one incremental feerate above what was evicted, so a newcomer has
        // to pay more than the removed chunk rather than just match it.
        removed = CFeeRate{removed.GetFeePerKvB() + m_opts.incremental_feerate.GetFeePerKvB()};
        RaiseRollingMinimumFee(removed);
        if (removed > max_removed) max_removed = removed;
        removed_count += chunk.size();

        // Shared pointers keep the transactions alive past the removal, because their inputs are
        // needed afterwards and the entries are destroyed by then.
        std::vector<CTransactionRef> txn;
        if (pvNoSpendsRemaining) {
            txn.reserve(chunk.size());
            for (const TxGraph::Ref* ref : chunk) txn.push_back(EntryOf(*ref).GetSharedTx());
        }
        EntrySet stage;
        for (const TxGraph::Ref* ref : chunk) stage.insert(IterOf(ref));
        RemoveEntrySet(stage, MemPoolRemovalReason::SIZELIMIT);
        if (pvNoSpendsRemaining) {
            for (const CTransactionRef& tx : txn) {
                for (const CTxIn& in : tx->vin) {
                    // Tested after the chunk is gone. Outpoints whose creating transaction is
                    // still in the pool are left out; those of confirmed parents are reported, and
                    // so are those of parents evicted in the same chunk.
                    if (!exists(in.prevout.hash)) pvNoSpendsRemaining->push_back(in.prevout);
                }
            }
        }
    }
    if (max_removed.GetFeePerVSize().fee > 0) {
        LogDebug(VeltrixLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed_count, max_removed.ToString());
    }
}

// Gives the feerate a transaction has to beat, letting the rolling minimum decay on the way. It is
// const, yet updates the rolling rate and its timestamp, so it needs the lock like a writer.
CFeeRate CTxMemPool::GetMinFee(size_t sizelimit) const
{
    LOCK(m_pool_mutex);
    if (!m_block_since_last_fee_bump || m_rolling_minimum_feerate == 0) {
        return CFeeRate(std::llround(m_rolling_minimum_feerate));
    }
    const int64_t time = GetTime();
    // Decays at most once in about ten seconds; calls in between reuse the stored rate.
    if (time > m_last_rolling_fee_update + 10) {
        double halflife = ROLLING_FEE_HALF_LIFE;
        // An emptier pool forgets faster: below a quarter of the limit the half-life is quartered,
        // below a half it is halved. Over one full ROLLING_FEE_HALF_LIFE a rate of 8,000 falls to
        // 4,000 in a fairly full pool, but to 500 in a nearly empty one.
        if (DynamicMemoryUsage() < sizelimit / 4) {
            halflife /= 4;
        } else if (DynamicMemoryUsage() < sizelimit / 2) {
            halflife /= 2;
        }
        m_rolling_minimum_feerate =
            m_rolling_minimum_feerate / std::pow(2.0, static_cast<double>(time - m_last_rolling_fee_update) / halflife);
        m_last_rolling_fee_update = time;
        // Ends the decay, which would otherwise approach zero without reaching it. With an
        // incremental feerate of 1,000, a rate of 499 drops to zero, while 600 is kept and
        // reported as 1,000 by the return below.
        if (m_rolling_minimum_feerate < static_cast<double>(m_opts.incremental_feerate.GetFeePerKvB()) / 2) {
            m_rolling_minimum_feerate = 0;
            return CFeeRate(0);
        }
    }
    const CFeeRate rolling(std::llround(m_rolling_minimum_feerate));
    return rolling >= m_opts.incremental_feerate ? rolling : m_opts.incremental_feerate;
}

int CTxMemPool::ExpireOlderThan(int64_t time)
{
    EntrySet toremove;
    const auto& index = mapTx.get<entry_time>();
    // This index is sorted by entry time, so the walk can stop at the first entry that is young
    // enough. An entry exactly at the cutoff stays.
    for (auto it = index.begin(); it != index.end() && it->GetTime() < time; ++it) {
        toremove.insert(mapTx.project<0>(it));
    }
    EntrySet stage;
    // Descendants go too, however recent, as they cannot remain without their parent. The returned
    // count includes them.
    for (const txiter& removeit : toremove) CalculateDescendants(removeit, stage);
    RemoveEntrySet(stage, MemPoolRemovalReason::EXPIRY);
    return static_cast<int>(stage.size());
}

bool CTxMemPool::CheckPolicyLimits(const CTransactionRef& tx)
{
    LOCK(m_pool_mutex);
    auto changeset = OpenChangeSet();
    // A trial only: the change set is never committed, and its destructor discards the staging
    // level before the lock is released. The fee is zero because the limits concern the count and
    // size of a cluster.
    changeset->StageNewEntry(tx, 0, 0, 0, 0, false, 0, LockPoints{});
    return changeset->FitsClusterLimits();
}

void CTxMemPool::PrioritiseTransaction(const Txid& hash, const CAmount& nFeeDelta)
{
    LOCK(m_pool_mutex);
    // Creates a zero delta for a transaction not seen before. The delta is kept whether or not the
    // transaction is in the pool; StageNewEntry picks it up on arrival.
    CAmount& delta = m_fee_deltas[hash];
    delta = SaturatingAdd(delta, nFeeDelta);
    // Copied because the reference dies when the map element is erased below.
    const CAmount stored = delta;
    auto it = GetIter(hash);
    if (it) {
        (*it)->UpdateModifiedFee(nFeeDelta);
        m_txgraph->ChangeTxFee(**it, GraphFee((*it)->GetModifiedFee()));
        ++m_transactions_updated;
    }
    // Opposite adjustments cancel out: +500 followed by -500 leaves zero, and the element is
    // dropped instead of being listed as a prioritisation.
    if (stored == 0) {
        m_fee_deltas.erase(hash);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", hash.ToString(), it ? "" : "not ");
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", hash.ToString(), it ? "" : "not ",
                FormatMoney(nFeeDelta), FormatMoney(stored));
    }
}

void CTxMemPool::AddStoredFeeDelta(const Txid& hash, CAmount& nFeeDelta) const
{
    auto pos = m_fee_deltas.find(hash);
    // Adds to the caller's value rather than setting it, so the caller starts from zero to get the
    // delta alone.
    if (pos != m_fee_deltas.end()) nFeeDelta += pos->second;
}

void CTxMemPool::ClearFeeDelta(const Txid& hash)
{
    m_fee_deltas.erase(hash);
}

void CTxMemPool::AddUnbroadcastTx(const Txid& txid)
{
    LOCK(m_pool_mutex);
    // Only pool members are accepted, and removeUnchecked drops them again, so the set stays
    // within the pool.
    if (exists(txid)) m_unbroadcast_set.insert(txid);
}

void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    LOCK(m_pool_mutex);
    if (m_unbroadcast_set.erase(txid) != 0) {
        LogDebug(VeltrixLog::MEMPOOL, "Removed %i from set of unbroadcast txns%s\n", txid.ToString(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

std::set<Txid> CTxMemPool::GetUnbroadcastTxs() const
{
    LOCK(m_pool_mutex);
    return m_unbroadcast_set;
}

// ---------------------------------------------------------------------------
// The mempool coins view.

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* baseIn, const CTxMemPool& mempoolIn)
    : CCoinsViewBacked(baseIn), m_temp_coins(0, mempoolIn.OutpointHasher()),
      m_fetched_outpoints(0, mempoolIn.OutpointHasher()), m_mempool(mempoolIn)
{
}

std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    // Temporary coins take precedence, then pool outputs, then the view below.
    if (auto it = m_temp_coins.find(outpoint); it != m_temp_coins.end()) return it->second;
    if (CTransactionRef ptx = m_mempool.get(outpoint.hash)) {
        if (outpoint.n < ptx->vout.size()) {
            m_fetched_outpoints.insert(outpoint);
            return Coin(ptx->vout[outpoint.n], MEMPOOL_COIN_HEIGHT, false);
        }
        // The pool knows the transaction but it has no such output, so asking the base view would
        // be pointless.
        return std::nullopt;
    }
    return base->GetCoin(outpoint);
}

void CCoinsViewMemPool::AddTemporaryCoins(const CTransactionRef& tx)
{
    for (uint32_t n = 0; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        // A coin already present under this outpoint is kept, so adding the same transaction twice
        // changes nothing.
        m_temp_coins.try_emplace(outpoint, Coin(tx->vout[n], MEMPOOL_COIN_HEIGHT, false));
        m_fetched_outpoints.insert(outpoint);
    }
}

// Forgets both the temporary coins and the record of fetched outpoints, so the view can serve
// another evaluation. Pool and base view are untouched.
void CCoinsViewMemPool::Reset()
{
    m_temp_coins.clear();
    m_fetched_outpoints.clear();
}
