// Holders of what a raster-format module hands out from the host heap: a block (a text, a flag
// block, a byte block) and a list of texts. Each frees what it holds with kmsc_HeapFree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kmsc_heap.h"
#include "ktxt.h"

namespace zts_cli {

/// More entries than any list of a module has: a larger count is a fault of the module, and
/// the list is not read.
constexpr uint32_t kMaxEntries = 1024;

/// One host-heap block that a module handed out.
template <typename T>
class HostBlock {
  public:
    HostBlock() = default;
    ~HostBlock() { kmsc_HeapFree(block_); }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;

    T** Out() { return &block_; }
    T* Get() const { return block_; }

  private:
    T* block_ = nullptr;
};

using HostText = HostBlock<kchar>;
using HostBytes = HostBlock<uint8_t>;

/// A host-heap list of texts; frees the entries it was told of and the list itself.
class HostTextList {
  public:
    HostTextList() = default;
    ~HostTextList() {
        if (list_ == nullptr) return;
        for (uint32_t i = 0; i < count_; ++i) kmsc_HeapFree(list_[i]);
        kmsc_HeapFree(list_);
    }
    HostTextList(const HostTextList&) = delete;
    HostTextList& operator=(const HostTextList&) = delete;

    kchar*** Out() { return &list_; }
    /// How many entries the list holds; a count beyond kMaxEntries frees the list alone.
    void SetCount(uint32_t count) { count_ = count <= kMaxEntries ? count : 0; }
    bool Empty() const { return list_ == nullptr; }
    /// The entries as UTF-8; false when the list or an entry is null.
    bool Texts(std::vector<std::string>& texts) const {
        std::vector<std::u16string> wide;
        if (!WideTexts(wide)) return false;
        for (const std::u16string& text : wide) texts.push_back(ktxt::tnarrow(text));
        return true;
    }
    /// The entries as the module gave them; false when the list or an entry is null.
    bool WideTexts(std::vector<std::u16string>& texts) const {
        if (list_ == nullptr) return false;
        for (uint32_t i = 0; i < count_; ++i) {
            if (list_[i] == nullptr) return false;
            texts.emplace_back(list_[i]);
        }
        return true;
    }

  private:
    kchar** list_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace zts_cli
