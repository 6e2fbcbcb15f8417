// The node's small files about peers: peers.dat (the address book) and
// anchors.dat (last run's block-relay-only peers), both in an envelope of
// network magic, payload and double-SHA-256 checksum and written through an
// exclusively created temporary file that is committed and renamed into
// place; and banlist.json, the manual ban list.
//
// No locks of their own: the loaders run at start-up, the dumps on the
// scheduler and shutdown paths (each with its own temporary file), and the
// ban file is serialised by the ban manager.
#ifndef VELTRIX_ADDRDB_H
#define VELTRIX_ADDRDB_H

#include <netaddress.h>
#include <protocol.h>
#include <json/univalue.h>
#include <streams.h>
#include <util/fs.h>
#include <util/result.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

class AddrMan;
class ArgsManager;
class DataStream;
class NetGroupManager;

class CBanEntry
{
public:
    static constexpr int CURRENT_VERSION{1};
    int nVersion{CURRENT_VERSION};
    int64_t nCreateTime{0};
    int64_t nBanUntil{0};

    CBanEntry() = default;
    explicit CBanEntry(int64_t nCreateTimeIn) : nCreateTime{nCreateTimeIn} {}
    // Throws the JSON type's runtime errors for missing or ill-typed members.
    explicit CBanEntry(const UniValue& json);

    UniValue ToJson() const;
};

using banmap_t = std::map<CSubNet, CBanEntry>;

UniValue BanMapToJson(const banmap_t& bans);
// Drops entries of another version or with a bad subnet (logged); throws
// std::runtime_error for a document of the wrong shape.
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

// Thrown when a file to be read cannot be opened.
class DbNotFoundError : public std::exception
{
    using std::exception::exception;
};

// The ban list file: banlist.json beside the ignored legacy banlist.dat.
class CBanDB
{
public:
    // ban_list_path without extension: ".json" and ".dat" are appended.
    explicit CBanDB(fs::path ban_list_path);
    bool Write(const banmap_t& banSet);
    // False when the file is missing or cannot be read or parsed; entries
    // read before a parse failure are left in banSet.
    bool Read(banmap_t& banSet);

private:
    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;
};

bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addr);
// Only for tests and tools: magic then the body, no checksum.
void ReadPeersFromStream(AddrMan& addr, DataStream& ssPeers);
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);
// Whatever it held, the file is gone afterwards.
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

namespace addrdb_detail {
// Buffers a file's bytes and hashes them a whole buffer at a time, after the
// file took them, so the hash covers exactly what reached the file.
class HashedFileWriter
{
public:
    explicit HashedFileWriter(AutoFile& file) : m_file{file}, m_buf(size_t{1} << 16) {}
    void write(std::span<const std::byte> src)
    {
        while (!src.empty()) {
            const size_t n{std::min(src.size(), m_buf.size() - m_pos)};
            std::memcpy(m_buf.data() + m_pos, src.data(), n);
            m_pos += n;
            src = src.subspan(n);
            if (m_pos == m_buf.size()) Flush();
        }
    }
    template <typename T>
    HashedFileWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    // Writes out what is buffered; the double SHA-256 of everything written.
    uint256 Finish()
    {
        Flush();
        return m_hasher.GetHash();
    }

private:
    void Flush()
    {
        if (m_pos == 0) return;
        const auto chunk = std::span{m_buf}.first(m_pos);
        m_pos = 0;
        m_file.write(chunk);
        m_hasher.write(chunk);
    }

    AutoFile& m_file;
    HashWriter m_hasher;
    std::vector<std::byte> m_buf;
    size_t m_pos{0};
};

// The temporary file "<prefix>.%04x" in the network data directory,
// exclusively created; false (logged) on any failure, never a partial file.
using WriteFn = std::function<void(HashedFileWriter&)>;
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const WriteFn& write_payload);
} // namespace addrdb_detail

#endif // VELTRIX_ADDRDB_H
