// Fuzzes unpack (gzip and plain NBT), encoding and rename_level. Beyond
// crashes, it checks that what was read encodes to bytes that read back and
// encode to the same bytes again.
#include <cstdlib>

#include "minecraft/world_data.hpp"

using namespace oxle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    Buffer once;
    try {
        Document doc = unpack(input);
        once = encode_document(doc.name, doc.root);
    } catch (const WorldDataError&) {
        return 0;  // refused input, or text that grows past the string limit when written
    }
    NBT reader(once);
    auto [name, root] = reader.root();
    if (reader.pos != once.size() || encode_document(name, root) != once) std::abort();

    if (const Tag* data = get(root, {"Data"});
        once.size() < (1u << 20) && data && data->kind == TAG_COMPOUND) {
        try {
            const Buffer renamed = rename_level(input, "Fuzzed \xF0\x9F\x8C\x8D");
            Document again = unpack(renamed);
            const Tag* text = get(again.root, {"Data", "LevelName"});
            if (!text || text->kind != TAG_STRING || text->text() != "Fuzzed \xF0\x9F\x8C\x8D") std::abort();
        } catch (const WorldDataError&) {
        }
    }
    return 0;
}
