// Arbitrary bytes as a legacy Berkeley DB wallet file, opened by the
// read-only reader and walked whole. It ends in a database or a message,
// never a crash or a hang, and the records it holds never add up to more
// than the file.
#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/migrate.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "temp_dir.h"

namespace {
fs::path* g_file{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_file = new fs::path{FuzzTempDir("veltrix_fuzz_bdb_ro") / "wallet.dat"};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_file) LLVMFuzzerInitialize(nullptr, nullptr);
    {
        std::ofstream out{*g_file, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    auto db{wallet::MakeBerkeleyRODatabase(*g_file, {}, status, error)};
    if ((db != nullptr) != (status == wallet::DatabaseStatus::OK)) std::abort();
    if (!db) {
        if (status != wallet::DatabaseStatus::LOAD_FAILED || error.original.empty()) std::abort();
        return 0;
    }
    if (db->Format() != "bdb_ro") std::abort();
    auto batch{db->MakeBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    size_t held{0}, first_key_records{0};
    SerializeData first_key;
    bool have_first{false};
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        held += key.size() + value.size();
        if (!have_first) {
            first_key.assign(key.begin(), key.end());
            have_first = true;
        }
        if (!batch->HasKey(DataStream{key})) std::abort();
    }
    if (held > size) std::abort();
    if (have_first) {
        auto prefix_cursor{batch->GetNewPrefixCursor(first_key)};
        while (prefix_cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            if (key.size() < first_key.size() || !std::equal(first_key.begin(), first_key.end(), key.begin())) std::abort();
            ++first_key_records;
        }
        if (first_key_records == 0) std::abort();
    }
    return 0;
}
