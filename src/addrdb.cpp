/*
 * Stores and loads the ban list, the anchor addresses and the address manager's table. The two
 * binary files share one pair of helpers: SerializeFileDB frames a payload supplied by a callback
 * and moves the finished file into place, and DeserializeFileDB undoes the framing and reports
 * failures by exception. Each loader then decides what a failure means: ReadAnchors falls back to
 * an empty list, while LoadAddrman starts afresh for a missing or incompatible file and returns an
 * error for other failures. The ban list instead goes through the common settings reader and
 * writer as JSON.
 */
#include <addrdb.h>

#include <addrman.h>
#include <veltrix-build-config.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings_file.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netbase.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>

#include <algorithm>
#include <cerrno>

namespace {
std::string Quoted(const fs::path& p) { return tinyformat::format("%s", fs::quoted(fs::PathToUtf8(p))); }

// Reads magic, payload (through read_payload) and checksum; throws
// DbNotFoundError when the file cannot be opened, and passes every other
// failure on.
template <typename ReadFn>
void DeserializeFileDB(const fs::path& path, ReadFn&& read_payload)
{
    FILE* file = fsbridge::fopen(path, "rb");
    AutoFile filein{file};
    // Any failure to open ends up here, not only a missing file.
    if (filein.IsNull()) throw DbNotFoundError{};

    // Buffered: the body is made of many small fields.
    BufferedReader buffered{filein};
    // The verifier hashes what is read through it, so the magic and the payload must go through it
    // and not through the underlying reader.
    HashVerifier<BufferedReader> verifier{buffered};
    MessageStartChars pchMsgTmp;
    verifier >> pchMsgTmp;
    if (pchMsgTmp != Params().GetMessageStart()) throw std::runtime_error{"Invalid network magic number"};
    read_payload(verifier);
    uint256 hashTmp;
    // Read from the buffered reader directly, because the stored checksum does not cover itself.
    // It must still be that same reader, which may already hold these bytes in its buffer.
    buffered >> hashTmp;
    // The payload has already been deserialized when this is checked, so after a throw the
    // caller's object may be full of bad data and has to be discarded.
    if (hashTmp != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
}
} // namespace

namespace addrdb_detail {
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const WriteFn& write_payload)
{
    const uint16_t randv{static_cast<uint16_t>(FastRandomContext().RandBits(16))};
    // Four hex digits of the random value follow the prefix: "peers" with 0x00ab gives
    // "peers.00ab".
    const std::string tmpfn = tinyformat::format("%s.%04x", prefix, randv);
    const fs::path pathTmp = g_args.GetDataDirNet() / fs::PathFromUtf8(tmpfn);

    // Exclusive creation: a file or a symbolic link already at the name is
    // never written through, and is not ours to remove.
    FILE* file = fsbridge::fopen(pathTmp, "wbx");
    AutoFile fileout{file};
    if (fileout.IsNull()) {
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToUtf8(pathTmp));
        return false;
    }

    try {
        addrdb_detail::HashedFileWriter hashwriter{fileout};
        hashwriter << Params().GetMessageStart();
        write_payload(hashwriter);
        // Finish flushes the buffered payload to the file before it returns the hash, so the
        // checksum lands after the payload. It is written to the file itself to stay out of the
        // hash.
        fileout << hashwriter.Finish();
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        // Closed before removal, since some platforms refuse to delete an open file.
        fileout.fclose();
        fs::remove(pathTmp);
        return false;
    }
    // The data is committed before the rename; otherwise a crash could leave the final name
    // pointing at contents that never reached the disk.
    if (!fileout.Commit()) {
        fileout.fclose();
        fs::remove(pathTmp);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToUtf8(pathTmp));
        return false;
    }
    if (fileout.fclose() != 0) {
        // Removing the file can overwrite errno, so the reason for the failed close is saved
        // first.
        const int errno_save{errno};
        fs::remove(pathTmp);
        LogError("Failed to close file %s after commit: %s\n", fs::PathToUtf8(pathTmp), SysErrorString(errno_save));
        return false;
    }
    // The target is touched only here, so each earlier failure leaves the previous file as it was.
    if (!RenameOver(pathTmp, path)) {
        fs::remove(pathTmp);
        LogError("%s: Rename-into-place failed\n", "SerializeFileDB");
        return false;
    }
    return true;
}
} // namespace addrdb_detail

// ---- Ban list ----

CBanEntry::CBanEntry(const UniValue& json)
    : nVersion{json["version"].get_int<int>()},
      nCreateTime{json["ban_created"].get_int<int64_t>()},
      nBanUntil{json["banned_until"].get_int<int64_t>()}
{
}

// The names must match those the JSON constructor reads. The subnet is not part of the entry;
// BanMapToJson adds it as "address".
UniValue CBanEntry::ToJson() const
{
    UniValue json(UniValue::VType::Object);
    json.push_kv("version", nVersion);
    json.push_kv("ban_created", nCreateTime);
    json.push_kv("banned_until", nBanUntil);
    return json;
}

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue bans_json(UniValue::VType::Array);
    for (const auto& [subnet, ban_entry] : bans) {
        UniValue j = ban_entry.ToJson();
        j.push_kv("address", subnet.ToString());
        bans_json.push_back(std::move(j));
    }
    return bans_json;
}

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const auto& ban_entry_json : bans_json.get_values()) {
        // The version is checked before the other members are read, so an entry of another version
        // is skipped even if its remaining members differ. A missing or ill-typed version still
        // throws and ends the whole load.
        const int version{ban_entry_json["version"].get_int<int>()};
        if (version != CBanEntry::CURRENT_VERSION) {
            LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const auto& subnet_str = ban_entry_json["address"].get_str();
        const CSubNet subnet{LookupSubNet(subnet_str)};
        if (!subnet.IsValid()) {
            // The text comes straight from the file, so it is sanitized before it reaches the log.
            LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", SanitizeString(subnet_str));
            continue;
        }
        // For a subnet listed twice the later entry wins. It also replaces an entry the caller's
        // map already held, while other existing entries stay.
        bans.insert_or_assign(subnet, CBanEntry{ban_entry_json});
    }
}

// The + operator appends to the last path component without a separator, so "dir/banlist" becomes
// "dir/banlist.json".
CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{ban_list_path + fs::PathFromUtf8(".dat")}, m_banlist_json{ban_list_path + fs::PathFromUtf8(".json")}
{
}

bool CBanDB::Write(const banmap_t& banSet)
{
    std::vector<std::string> errors;
    if (common::WriteSettings(m_banlist_json, {{"banned_nets", BanMapToJson(banSet)}}, errors)) return true;
    for (const auto& err : errors) LogError("%s\n", err);
    return false;
}

bool CBanDB::Read(banmap_t& banSet)
{
    // The old file only triggers a warning; loading goes on with the JSON file.
    if (fs::exists(m_banlist_dat)) {
        LogWarning("banlist.dat ignored because it can only be read by Veltrix version 22.x. Remove %s to silence this warning.\n",
                   Quoted(m_banlist_dat));
    }
    // A missing banlist.json is not an error for the settings reader.
    if (!fs::exists(m_banlist_json)) return false;

    std::map<std::string, UniValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettings(m_banlist_json, settings, errors)) {
        for (const auto& err : errors) {
            LogWarning("Cannot load banlist %s: %s\n", fs::PathToUtf8(m_banlist_json), SanitizeString(err));
        }
        return false;
    }
    try {
        // If the key is absent, operator[] inserts a null value and BanMapFromJson receives that.
        BanMapFromJson(settings["banned_nets"], banSet);
    } catch (const std::runtime_error& e) {
        LogWarning("Cannot parse banlist %s: %s\n", fs::PathToUtf8(m_banlist_json), e.what());
        return false;
    }
    return true;
}

// ---- Anchors ----

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    VeltrixLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", tinyformat::format("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size())};
    // The V2_DISK form must stay the same as in ReadAnchors, or the next start cannot read the
    // list back.
    addrdb_detail::SerializeFileDB("anchors", anchors_db_path,
                                   [&](addrdb_detail::HashedFileWriter& s) { s << CAddress::V2_DISK(anchors); });
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        DeserializeFileDB(anchors_db_path, [&](HashVerifier<BufferedReader>& s) { s >> CAddress::V2_DISK(anchors); });
        LogInfo("Loaded %i addresses from %s\n", anchors.size(), Quoted(anchors_db_path.filename()));
    } catch (const std::exception&) {
        // A checksum mismatch shows up only after the vector was filled, so it is emptied here and
        // no unverified address is returned.
        anchors.clear();
    }
    // Removed after success and failure alike, so a start that follows a run without DumpAnchors
    // finds no anchors.
    fs::remove(anchors_db_path);
    return anchors;
}

// ---- peers.dat ----

bool DumpPeerAddresses(const ArgsManager& args, const AddrMan& addr)
{
    const fs::path pathAddr = args.GetDataDirNet() / "peers.dat";
    return addrdb_detail::SerializeFileDB("peers", pathAddr, [&](addrdb_detail::HashedFileWriter& s) { s << addr; });
}

void ReadPeersFromStream(AddrMan& addr, DataStream& ssPeers)
{
    MessageStartChars pchMsgTmp;
    ssPeers >> pchMsgTmp;
    // A wrong magic throws before the address manager is touched.
    if (pchMsgTmp != Params().GetMessageStart()) throw std::runtime_error{"Invalid network magic number"};
    ssPeers >> addr;
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    // Values outside the range are moved to its nearest end: -5 becomes 0 and 2000000 becomes
    // 1000000.
    const auto check_addrman = std::clamp<int32_t>(
        args.GetIntArg<int32_t>("-checkaddrman", DEFAULT_ADDRMAN_CONSISTENCY_CHECKS), 0, 1000000);
    const bool deterministic = args.HasTestOption("addrman");
    auto addrman{std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman)};

    const auto start{std::chrono::steady_clock::now()};
    const auto path_addr{args.GetDataDirNet() / "peers.dat"};
    try {
        // The handlers below run from specific to general; std::exception must stay last, or it
        // would swallow the two cases that can be recovered from.
        DeserializeFileDB(path_addr, [&](HashVerifier<BufferedReader>& s) { s >> *addrman; });
        LogInfo("Loaded %i addresses from peers.dat  %dms\n", addrman->Size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogInfo("Creating peers.dat because the file was not found (%s)\n", Quoted(path_addr));
        DumpPeerAddresses(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        // The rename must come before the dump below, which would otherwise replace the original
        // file. If it fails, loading stops with the file still in place.
        if (!RenameOver(path_addr, path_addr + fs::PathFromUtf8(".bak"))) {
            return util::Error{_("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        // The failed read may have left the old object partly filled, so a new one takes its
        // place.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_addrman);
        LogWarning("Creating new peers.dat because the file version was not compatible (%s). Original backed up to peers.dat.bak\n",
                   Quoted(path_addr));
        DumpPeerAddresses(args, *addrman);
    } catch (const std::exception& e) {
        // The file stays where it is and no address manager is returned, which leaves the decision
        // to the user.
        return util::Error{tinyformat::format(
            _("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start."),
            e.what(), PACKAGE_BUGREPORT, Quoted(path_addr))};
    }
    return addrman;
}
