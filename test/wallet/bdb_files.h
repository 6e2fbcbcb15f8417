// Legacy Berkeley DB wallet files for tests, packed by Berkeley DB's own
// db_load (installed by scripts/install-deps.sh).
#ifndef VELTRIX_TEST_WALLET_BDB_FILES_H
#define VELTRIX_TEST_WALLET_BDB_FILES_H

#include <util/fs.h>

#include <lib/tempdir.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace wallettest {

using Records = std::map<std::string, std::string>;

inline std::string Hex(const std::string& s)
{
    static constexpr char digits[]{"0123456789abcdef"};
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string FindDbLoad()
{
    for (const char* name : {"db5.3_load", "db_load"}) {
        if (std::system((std::string{"command -v "} + name + " >/dev/null 2>&1").c_str()) == 0) return name;
    }
    return {};
}

// Packs records into a wallet-shaped file ("main" subdatabase) with db_load
// and resets its log sequence numbers, as a flushed wallet has them.
inline fs::path DbLoad(const fs::path& dir, const std::string& name, const Records& records, uint32_t page_size, bool big_endian)
{
    const std::string db_load{FindDbLoad()};
    if (db_load.empty()) throw std::runtime_error("db_load not found; run scripts/install-deps.sh");
    std::string text{"VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\n"};
    text += "db_pagesize=" + std::to_string(page_size) + "\nHEADER=END\n";
    for (const auto& [k, v] : records) text += " " + Hex(k) + "\n " + Hex(v) + "\n";
    text += "DATA=END\n";
    const fs::path txt{dir / fs::PathFromUtf8(name + ".txt")};
    const fs::path file{dir / fs::PathFromUtf8(name)};
    testlib::WriteText(txt, text);
    const std::string order{big_endian ? " -c db_lorder=4321" : " -c db_lorder=1234"};
    const std::string cmd{db_load + order + " -f '" + fs::PathToUtf8(txt) + "' '" + fs::PathToUtf8(file) + "' && " +
                          db_load + " -r lsn '" + fs::PathToUtf8(file) + "'"};
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("db_load failed: " + cmd);
    fs::remove(txt);
    return file;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_BDB_FILES_H
