#include <wallet/dump.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

const std::string WalletDumpMagic{"VELTRIX_WALLET_DUMP"};

namespace {

using Checksum = std::array<unsigned char, CSHA256::OUTPUT_SIZE>;

// SHA-256 of the SHA-256 digest, bytes in the order the digest gives them.
Checksum FinishChecksum(CSHA256& hasher)
{
    Checksum digest, checksum;
    hasher.Finalize(digest.data());
    CSHA256{}.Write(digest.data(), digest.size()).Finalize(checksum.data());
    return checksum;
}

fs::path DumpFilePath(const ArgsManager& args)
{
    return fs::absolute(fs::PathFromUtf8(args.GetArg("-dumpfile", "")));
}

// Writes lines to the dump file and feeds them to the checksum. After the
// first failed write every later one is skipped.
class DumpWriter
{
public:
    explicit DumpWriter(FILE* file) : m_file{file} {}
    ~DumpWriter()
    {
        if (m_file) std::fclose(m_file);
    }
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    void Line(const std::string& line)
    {
        m_hasher.Write(UCharCast(line.data()), line.size());
        Put(line);
    }
    // The checksum line, then everything made durable and the file closed.
    bool Finish()
    {
        Put(tinyformat::format("checksum,%s\n", HexStr(FinishChecksum(m_hasher))));
        if (!m_ok || !FileCommit(m_file)) m_ok = false;
        FILE* const file{std::exchange(m_file, nullptr)};
        if (std::fclose(file) != 0) m_ok = false;
        return m_ok;
    }
    bool Ok() const { return m_ok; }

private:
    void Put(const std::string& text)
    {
        if (m_ok && std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) m_ok = false;
    }

    FILE* m_file;
    CSHA256 m_hasher;
    bool m_ok{true};
};

// A record's key and value together: nothing a wallet stores is larger than
// a maximal transaction (4 MB by the block weight) or a text that one RPC
// request brings (a label, a comment, a descriptor; the server takes at most
// 32 MiB). A dump line holds them in hex, so it may be twice as long.
constexpr size_t MAX_RECORD_SIZE{32 << 20};
constexpr size_t MAX_LINE_SIZE{2 * MAX_RECORD_SIZE};
// Input quoted in a message: enough to recognise it, short of any secret that
// may follow on the line.
constexpr size_t MAX_QUOTED{32};

std::string Shown(std::string_view text) { return EscapeForTerminal(text, MAX_QUOTED); }

// Reads fields up to a delimiter (dropped), counting lines; no line may
// hold more than MAX_LINE_SIZE bytes before its line feed.
class DumpReader
{
public:
    explicit DumpReader(FILE* file) : m_file{file} {}
    ~DumpReader() { Close(); }
    DumpReader(const DumpReader&) = delete;
    DumpReader& operator=(const DumpReader&) = delete;

    struct Field {
        std::string text;
        bool delimited{false};
        // Nothing at all was left to read.
        bool at_end{false};
        // The line passed MAX_LINE_SIZE before delim came; text is incomplete.
        bool too_long{false};
    };
    Field Read(char delim)
    {
        Field field;
        while (true) {
            if (m_pos == m_end && !Fill()) {
                field.at_end = field.text.empty();
                return field;
            }
            const char* const begin{m_buf.data() + m_pos};
            const size_t avail{m_end - m_pos};
            const auto* hit{static_cast<const char*>(std::memchr(begin, delim, avail))};
            const size_t take{hit ? size_t(hit - begin) : avail};
            const std::string_view piece{begin, take};
            // Only the part after the piece's last line feed is on the current line.
            const size_t last_lf{piece.rfind('\n')};
            if (last_lf != std::string_view::npos) {
                m_line += std::count(piece.begin(), piece.end(), '\n');
                m_line_bytes = 0;
            }
            const size_t on_line{last_lf == std::string_view::npos ? take : take - last_lf - 1};
            if (m_line_bytes + on_line > MAX_LINE_SIZE) {
                field.too_long = true;
                return field;
            }
            m_line_bytes += on_line;
            field.text.append(piece);
            m_pos += take;
            if (hit) {
                ++m_pos;
                field.delimited = true;
                if (delim == '\n') {
                    ++m_line;
                    m_line_bytes = 0;
                } else {
                    ++m_line_bytes;
                }
                return field;
            }
        }
    }
    // The line the next field starts on, from 1.
    uint64_t Line() const { return m_line; }
    bool Failed() const { return std::ferror(m_file) != 0; }
    // Nothing may be read after this.
    void Close()
    {
        if (m_file) std::fclose(std::exchange(m_file, nullptr));
    }

private:
    bool Fill()
    {
        // A read that failed, one a signal broke off included, is not tried
        // again: from a pipe it could wait for good.
        if (Failed()) return false;
        m_buf.resize(1 << 16);
        m_pos = 0;
        m_end = std::fread(m_buf.data(), 1, m_buf.size(), m_file);
        return m_end > 0;
    }

    FILE* m_file;
    std::vector<char> m_buf;
    size_t m_pos{0};
    size_t m_end{0};
    uint64_t m_line{1};
    size_t m_line_bytes{0};
};

// The record a key names, "a <type> record": its type is the
// length-prefixed text the key begins with, when that is a plausible name.
// The key text is hex.
std::string RecordKind(std::string_view key_hex)
{
    const std::string unknown{"a record of unknown type"};
    const auto length{TryParseHex(key_hex.substr(0, 2))};
    if (!length || length->size() != 1 || (*length)[0] == 0 || (*length)[0] > MAX_QUOTED) return unknown;
    const auto type{TryParseHex(key_hex.substr(2, 2 * size_t{(*length)[0]}))};
    if (!type || type->size() != (*length)[0]) return unknown;
    for (const uint8_t c : *type) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return unknown;
    }
    return "a " + std::string{type->begin(), type->end()} + " record";
}

// Why a field just read cannot be used, or nothing. CRLF line ends are named:
// they are the common way a dump gets damaged in transfer.
std::optional<bilingual_str> LineFault(const DumpReader::Field& field, uint64_t line, bool ends_line)
{
    if (field.too_long) {
        return tinyformat::format(_("Error: Line %u of the dump file is longer than %u bytes, twice the largest "
                                    "wallet record"),
                                  line, MAX_LINE_SIZE);
    }
    if (ends_line && !field.text.empty() && field.text.back() == '\r') {
        return tinyformat::format(_("Error: Line %u of the dump file ends in a carriage return (\"\\r\"): dump "
                                    "files end their lines in a line feed alone, not CRLF"),
                                  line);
    }
    return std::nullopt;
}

void FeedLine(CSHA256& hasher, const std::string& key, const std::string& value)
{
    const std::string line{key + "," + value + "\n"};
    hasher.Write(UCharCast(line.data()), line.size());
}

// A signal asked the tool to stop (error then says so); whatever it made
// so far goes again.
bool Interrupted(bilingual_str& error)
{
    if (!WalletTool::g_interrupt.load(std::memory_order_relaxed)) return false;
    error = _("Error: Interrupted, no wallet was created.");
    return true;
}

} // namespace

bool WriteWalletDump(const ArgsManager& args, WalletDatabase& db, bilingual_str& error)
{
    if (args.GetArg("-dumpfile", "").empty()) {
        error = _("No dump file provided. To use dump, -dumpfile=<filename> must be provided.");
        return false;
    }
    const fs::path path{DumpFilePath(args)};
    const std::string path_text{fs::PathToUtf8(path)};
    std::error_code ec;
    // Anything at all, a dangling link included.
    const fs::file_type type{fs::symlink_status(path, ec).type()};
    if (type != fs::file_type::not_found && type != fs::file_type::none) {
        error = tinyformat::format(_("File %s already exists. If you are sure this is what you want, move it out of the way first."), path_text);
        return false;
    }
    // Exclusive and without following a link, so a file or link that turns
    // up after the check above is never written; only the owner may read it.
    const int fd{::open(path_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    FILE* const file{fd >= 0 ? ::fdopen(fd, "w") : nullptr};
    if (!file) {
        if (fd >= 0) ::close(fd);
        error = tinyformat::format(_("Unable to open %s for writing"), path_text);
        return false;
    }

    bool ok{true};
    // The file is removed below whatever ends the dump, an exception included.
    try {
        DumpWriter writer{file};
        std::unique_ptr<DatabaseBatch> batch{db.MakeBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) {
            error = _("Error: Couldn't create cursor into database");
            ok = false;
        }
        writer.Line(tinyformat::format("%s,%u\n", WalletDumpMagic, WalletDumpVersion));
        const std::string format{db.Format()};
        writer.Line(tinyformat::format("%s,%s\n", "format", format == "bdb_ro" ? "bdb" : format));
        if (cursor) {
            DataStream key, value;
            while (writer.Ok()) {
                const DatabaseCursor::Status status{cursor->Next(key, value)};
                if (status == DatabaseCursor::Status::DONE) break;
                if (status == DatabaseCursor::Status::FAIL) {
                    error = _("Error reading next record from wallet database");
                    ok = false;
                    break;
                }
                std::string line{HexStr(MakeUCharSpan(key))};
                line += ',';
                line += HexStr(MakeUCharSpan(value));
                line += '\n';
                writer.Line(line);
            }
        }
        cursor.reset();
        batch.reset();
        // Finish also answers for every earlier write.
        if (ok && !writer.Finish()) {
            error = tinyformat::format(_("Error: Unable to write dump file %s"), path_text);
            ok = false;
        }
    } catch (const std::exception& e) {
        error = Untranslated(tinyformat::format("Error: %s", e.what()));
        ok = false;
    }
    if (!ok) {
        if (error.original.empty()) error = tinyformat::format(_("Error: Unable to write dump file %s"), path_text);
        fs::remove(path, ec);
    }
    return ok;
}

bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    if (name.empty()) {
        std::fputs("Wallet name cannot be empty\n", stderr);
        return false;
    }
    if (args.GetArg("-dumpfile", "").empty()) {
        error = _("No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.");
        return false;
    }
    const fs::path dump_path{DumpFilePath(args)};
    const std::string dump_text{fs::PathToUtf8(dump_path)};
    std::error_code ec;
    if (!fs::exists(dump_path, ec)) {
        error = tinyformat::format(_("Dump file %s does not exist."), dump_text);
        return false;
    }
    // Reading one would fail with nothing but a misleading identifier error.
    if (fs::is_directory(dump_path, ec)) {
        error = tinyformat::format(_("Error: Dump file %s is a directory"), dump_text);
        return false;
    }
    FILE* const file{fsbridge::fopen(dump_path, "rb")};
    if (!file) {
        error = tinyformat::format(_("Unable to open %s for reading"), dump_text);
        return false;
    }
    DumpReader reader{file};
    CSHA256 hasher;
    Checksum expected{};
    // The first fault of a field just read from the line starting at line:
    // the reader's, else a read error.
    const auto fault{[&](const DumpReader::Field& field, uint64_t line, bool ends_line) -> bool {
        if (auto text{LineFault(field, line, ends_line)}) {
            error = std::move(*text);
        } else if (reader.Failed()) {
            // The signal also ends a read that waits for more input.
            if (!Interrupted(error)) error = tinyformat::format(_("Error: Unable to read dump file %s"), dump_text);
        } else {
            return false;
        }
        return true;
    }};

    const DumpReader::Field magic{reader.Read(',')};
    if (fault(magic, 1, false)) return false;
    const DumpReader::Field version{reader.Read('\n')};
    if (fault(version, 1, true)) return false;
    if (magic.text != WalletDumpMagic) {
        error = tinyformat::format(_("Error: Dumpfile identifier record is incorrect. Got \"%s\", expected \"%s\"."),
                                   Shown(magic.text), WalletDumpMagic);
        return false;
    }
    const std::optional<uint32_t> version_number{ToIntegral<uint32_t>(version.text)};
    if (!version_number) {
        error = tinyformat::format(_("Error: Unable to parse version %s as a uint32_t"), Shown(version.text));
        return false;
    }
    if (*version_number != WalletDumpVersion) {
        error = tinyformat::format(_("Error: Dumpfile version is not supported. This version of veltrix-wallet only supports version 1 dumpfiles. Got dumpfile with version %s"), Shown(version.text));
        return false;
    }
    FeedLine(hasher, magic.text, version.text);

    const uint64_t format_line{reader.Line()};
    const DumpReader::Field format_key{reader.Read(',')};
    if (fault(format_key, format_line, false)) return false;
    const DumpReader::Field format_value{reader.Read('\n')};
    if (fault(format_value, format_line, true)) return false;
    if (format_key.text != "format") {
        error = tinyformat::format(_("Error: Dumpfile format record is incorrect. Got \"%s\", expected \"format\"."), Shown(format_key.text));
        return false;
    }
    if (format_value.text != "sqlite") {
        error = tinyformat::format(_("Error: Dumpfile specifies an unsupported database format (%s). Only sqlite database dumps are supported"), Shown(format_value.text));
        return false;
    }
    FeedLine(hasher, format_key.text, format_value.text);
    if (Interrupted(error)) return false;

    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    options.must_create = true;
    options.required_format = WalletDatabaseFormat::SQLITE;
    // Only what this run makes is removed again, at a link's end and never
    // the link.
    const MadePaths made{MakeWalletPaths(wallet_path)};
    DatabaseStatus status;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_path, options, status, error)};
    if (!database) {
        RemoveMadePaths(made);
        return false;
    }

    bool ok{true};
    {
        std::shared_ptr<CWallet> wallet(new CWallet(nullptr, name, std::move(database)), ReleaseDumpWallet);
        wallet->m_interrupt = &WalletTool::g_interrupt;
        try {
            std::unique_ptr<DatabaseBatch> batch{wallet->GetDatabase().MakeBatch()};
            if (!batch->TxnBegin()) {
                error = _("Error: Unable to begin a database transaction on the new wallet");
                ok = false;
            }
            while (ok) {
                if (Interrupted(error)) {
                    ok = false;
                    break;
                }
                const uint64_t line{reader.Line()};
                const DumpReader::Field key{reader.Read(',')};
                if (fault(key, line, false)) {
                    ok = false;
                    break;
                }
                if (key.at_end || !key.delimited) break;
                const DumpReader::Field value{reader.Read('\n')};
                if (fault(value, line, true)) {
                    ok = false;
                    break;
                }
                if (key.text == "checksum") {
                    const std::vector<unsigned char> parsed{ParseHex(value.text)};
                    if (parsed.size() != expected.size()) {
                        error = _("Error: Checksum is not the correct size");
                        ok = false;
                        break;
                    }
                    std::copy(parsed.begin(), parsed.end(), expected.begin());
                    break;
                }
                // A last line cut short before its line feed is no record: a
                // dump that ends there has no checksum line.
                if (!value.delimited) break;
                FeedLine(hasher, key.text, value.text);
                if (key.text.empty()) {
                    error = tinyformat::format(_("Error: Got a record with an empty key on line %u"), line);
                    ok = false;
                    break;
                }
                if (!IsHex(key.text)) {
                    error = tinyformat::format(_("Error: Got key that was not hex on line %u: %s"), line, Shown(key.text));
                    ok = false;
                    break;
                }
                // An empty value is a record with a zero-length value. A
                // value is never shown: a key record's holds a private key.
                if (!value.text.empty() && !IsHex(value.text)) {
                    error = tinyformat::format(_("Error: Got value that was not hex on line %u, in %s"), line,
                                               RecordKind(key.text));
                    ok = false;
                    break;
                }
                if (!batch->WriteKey(DataStream{ParseHex(key.text)}, DataStream{ParseHex(value.text)}, true)) {
                    error = _("Error: Unable to write record to new wallet");
                    ok = false;
                    break;
                }
            }
            if (ok) {
                const Checksum computed{FinishChecksum(hasher)};
                if (expected == Checksum{}) {
                    error = _("Error: Missing checksum");
                    ok = false;
                } else if (computed != expected) {
                    error = tinyformat::format(_("Error: Dumpfile checksum does not match. Computed %s, expected %s"),
                                               HexStr(computed), HexStr(expected));
                    ok = false;
                } else if (Interrupted(error)) {
                    ok = false;
                } else if (!batch->TxnCommit()) {
                    error = _("Error: Unable to commit the records to the new wallet");
                    ok = false;
                }
            }
            if (!ok && batch->HasActiveTxn()) batch->TxnAbort();
            batch.reset();
            // Read to its end: not held through a load that may take long.
            reader.Close();
            // A checksum proves only that the file is as it was written: the
            // records must still make a wallet that opens.
            if (ok) {
                bilingual_str load_error;
                const DBErrors loaded{wallet->PopulateWalletFromDB(load_error, warnings)};
                // A large wallet's load stops for the signal itself and says
                // so; a load that ended first is undone here.
                if (!WalletOpens(loaded)) {
                    error = tinyformat::format(_("Error: The wallet made from the dump does not load, so it was removed: %s"),
                                               util::TrimString(load_error.original));
                    warnings.clear();
                    ok = false;
                } else if (Interrupted(error)) {
                    warnings.clear();
                    ok = false;
                }
            }
        } catch (const std::exception& e) {
            error = Untranslated(tinyformat::format("Error: %s", e.what()));
            ok = false;
        }
    }
    if (!ok) RemoveMadePaths(made);
    return ok;
}

} // namespace wallet
