// Test-only reader of the comma-separated vector files in test/data: the
// header line is skipped, a trailing comma gives an empty last field.
#ifndef VELTRIX_TEST_LIB_CSV_H
#define VELTRIX_TEST_LIB_CSV_H

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testlib {

inline std::vector<std::vector<std::string>> ReadCsv(const std::string& path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file.is_open()) << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(file, line); // header
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ',')) fields.push_back(field);
        if (line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

// The same rows keyed by the header's column names.
inline std::vector<std::map<std::string, std::string>> ReadCsvRecords(const std::string& path)
{
    std::vector<std::string> names;
    {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::stringstream ss(line);
        for (std::string name; std::getline(ss, name, ',');) names.push_back(name);
    }
    std::vector<std::map<std::string, std::string>> records;
    for (const auto& fields : ReadCsv(path)) {
        auto& r = records.emplace_back();
        for (size_t i = 0; i < names.size(); ++i) r[names[i]] = i < fields.size() ? fields[i] : std::string{};
    }
    return records;
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_CSV_H
