// Fuzzes region_chunks and normalise_region. The input is laid out as a region
// file: byte 0 gives the number of location entries (low 5 bits + 1 when bit 5
// is set) and whether to pad to whole sectors (bit 7 clear); those entries
// follow, then the bytes that go from sector 2 on.
#include <algorithm>
#include <cstdlib>

#include "minecraft/world_data.hpp"

using namespace oxle;

namespace {

Buffer lay_out(const std::uint8_t* data, std::size_t size) {
    Buffer file(2 * SECTOR, 0);
    if (size == 0) return file;
    const std::uint8_t head = data[0];
    std::size_t entries = (head & 0x20) ? (head & 0x1F) + 1 : 0;
    std::size_t at = 1;
    entries = std::min(entries, (size - at) / 4);
    std::copy(data + at, data + at + 4 * entries, file.begin());
    at += 4 * entries;
    file.insert(file.end(), data + at, data + size);
    if (!(head & 0x80)) file.resize((file.size() + SECTOR - 1) / SECTOR * SECTOR, 0);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Buffer file = lay_out(data, size);
    std::vector<RegionRepair> repairs;
    std::size_t delivered = 0;
    bool failed = false;
    try {
        for (const RegionChunk& chunk : region_chunks(file, &repairs)) {
            ++delivered;
            try {
                encode(chunk.root);
            } catch (const WorldDataError&) {
            }
        }
    } catch (const WorldDataError&) {
        failed = true;
    }
    try {
        auto [mended, count] = normalise_region(file);
        if (failed || count != repairs.size()) std::abort();
        if (count == 0 && mended != file) std::abort();
        // A mended file reads the same chunks and needs no repair.
        std::vector<RegionRepair> again;
        std::size_t chunks = 0;
        for (const RegionChunk& chunk : region_chunks(mended, &again)) {
            (void)chunk;
            ++chunks;
        }
        if (chunks != delivered || !again.empty()) std::abort();
    } catch (const WorldDataError&) {
        if (!failed) std::abort();
    }
    return 0;
}
