#pragma once
// Storage of a parsed NBT tree: nodes are carved from a few large blocks
// instead of one heap allocation each, and freed all at once with the tree.
// Internal to the world data module.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "minecraft/world_data.hpp"

namespace oxle::detail {

// True when modified UTF-8 `bytes` are already their held form, so text can
// view them; false when decoding changes them. Malformed text fails as
// decode_mutf8 does.
bool held_as_is(ByteView bytes);

class Arena {
  public:
    // Blocks scale with the document so small chunks stay small and a large
    // document needs few blocks; the last block's unused tail is the waste.
    explicit Arena(std::size_t document_size)
        : block_(std::clamp<std::size_t>(document_size / 8, 4096, 128 * 1024)) {}

    // Uninitialised room for `n` objects of T (alignment at most 16).
    template <class T>
    T* make(std::size_t n) {
        static_assert(alignof(T) <= 16);
        return static_cast<T*>(allocate(n * sizeof(T)));
    }

    // Bytes the tree views (decompressed or handed-over input), kept here.
    Buffer kept;

  private:
    void* allocate(std::size_t bytes) {
        bytes = (bytes + 15) & ~std::size_t{15};
        if (bytes <= left_) {
            std::byte* p = at_;
            at_ += bytes;
            left_ -= bytes;
            return p;
        }
        if (bytes > block_ / 4) {
            // A large array gets a block of its own; the current block stays in use.
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
            return blocks_.back().get();
        }
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_));
        at_ = blocks_.back().get() + bytes;
        left_ = block_ - bytes;
        return blocks_.back().get();
    }

    std::size_t block_;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* at_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace oxle::detail
