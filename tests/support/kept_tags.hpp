// What --keep-metadata must give, checked on the bytes: each page of a result against its
// first-input page, every kept tag with its type, count and values, nothing else but the writer's
// own entries; and libtiff's tiffinfo reading the result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libtiff_tools.hpp"
#include "temp_files.hpp"
#include "tiff_parse.hpp"

namespace tiff_bytes {

// The tags the manual says a result keeps, and the writer's own entries.
inline const std::set<std::uint32_t> kept_tags = {271, 272, 274,   282,   283,   286,   287,   296,
                                                  306, 315, 33550, 33922, 34264, 34735, 34736, 34737};
inline const std::set<std::uint32_t> own_tags = {256, 257, 258, 259, 262, 266, 270, 273, 277, 278, 279, 284};

// The stored bytes of an entry, each of its numbers turned big-endian.
inline Bytes big_endian_values(const ChainEntry& entry, bool little_endian) {
    Bytes values = entry.stored;
    const std::uint32_t size = pixdif::field_type_size(static_cast<std::uint16_t>(entry.type)).number;
    if (!little_endian || size < 2) return values;
    for (std::size_t at = 0; at + size <= values.size(); at += size)
        std::reverse(values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.begin() + static_cast<std::ptrdiff_t>(at + size));
    return values;
}

// Every page of the result against its first-input page: each kept tag of a type a file of the
// result's form holds, with its type, count and values; no tag but those and the writer's own;
// every IFD in ascending tag order.
inline ::testing::AssertionResult keeps_the_tags(const Bytes& input, const Bytes& result) {
    const std::vector<ChainDirectory> inputs = directory_chain(input);
    const std::vector<ChainDirectory> results = directory_chain(result);
    const bool big_result = result.at(3) == 43;
    if (inputs.size() != results.size())
        return ::testing::AssertionFailure() << results.size() << " pages for " << inputs.size();
    for (std::size_t p = 0; p < inputs.size(); ++p) {
        // The description, when the page has one, is copied with or without the option.
        std::set<std::uint32_t> expected = own_tags;
        expected.erase(270);
        for (const ChainEntry& entry : inputs[p].entries) {
            if (entry.tag == 270) expected.insert(270);
            const std::uint16_t type = static_cast<std::uint16_t>(entry.type);
            const bool copied =
                pixdif::field_type_size(type).value != 0 && (type < pixdif::field_type_long8 || big_result);
            if (kept_tags.count(entry.tag) == 0 || !copied) continue;
            expected.insert(entry.tag);
            const ChainEntry* found = nullptr;
            for (const ChainEntry& candidate : results[p].entries) {
                if (candidate.tag == entry.tag) found = &candidate;
            }
            if (found == nullptr)
                return ::testing::AssertionFailure() << "page " << p + 1 << ": no tag " << entry.tag;
            if (found->type != entry.type || found->count != entry.count ||
                found->stored != big_endian_values(entry, is_little_endian(input))) {
                return ::testing::AssertionFailure()
                       << "page " << p + 1 << ": tag " << entry.tag << " differs";
            }
        }
        std::set<std::uint32_t> found;
        std::uint32_t previous = 0;
        for (const ChainEntry& entry : results[p].entries) {
            if (entry.tag <= previous)
                return ::testing::AssertionFailure() << "page " << p + 1 << ": out of order";
            previous = entry.tag;
            found.insert(entry.tag);
        }
        if (found != expected) {
            std::string extra;
            for (const std::uint32_t tag : found)
                if (expected.count(tag) == 0) extra += " " + std::to_string(tag);
            return ::testing::AssertionFailure() << "page " << p + 1 << ": other tags than kept:" << extra;
        }
    }
    return ::testing::AssertionSuccess();
}

// libtiff reads the result with no word but that it does not know GeoTIFF's tags, which it
// leaves to GeoTIFF's own library.
inline void expect_tiffinfo_reads(const std::string& path) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const ToolRun info = run_program(tools->tiffinfo, {path}, temp_path("tiffinfo"));
    EXPECT_EQ(info.exit_status, 0) << "tiffinfo " << path;
    std::istringstream lines(info.err);
    std::string line;
    while (std::getline(lines, line)) {
        bool geotiff = false;
        for (const char* tag : {"33550", "33922", "34264", "34735", "34736", "34737"})
            geotiff |=
                line.rfind(std::string("TIFFReadDirectory: Warning, Unknown field with tag ") + tag, 0) == 0;
        EXPECT_TRUE(geotiff) << "tiffinfo " << path << ": " << line;
    }
}

}  // namespace tiff_bytes
