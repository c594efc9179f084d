// Test helpers: an iterator over a fixed list of strings, and file-system properties whose
// mount points (and the roots they show) are set by the test. Header-only.
#pragma once

#include <string>
#include <vector>

#include "engine/DeviceInfo.h"

namespace kyt { namespace test {

class ListIterator : public IIterator<std::string> {
public:
    explicit ListIterator(std::vector<std::string> items) : m_items(std::move(items)) {}
    boost::shared_ptr<std::string> Next() override {
        if (m_pos >= m_items.size()) return boost::shared_ptr<std::string>();
        return boost::shared_ptr<std::string>(new std::string(m_items[m_pos++]));
    }

private:
    std::vector<std::string> m_items;
    size_t m_pos = 0;
};

// 100 blocks of 4096 bytes, 40 of them allocated.
class FakeFs : public IFsProps {
public:
    std::vector<std::string> mounts;
    std::vector<std::string> roots;  // the root each mount shows, in order; "/" past the end
    boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() override {
        return boost::shared_ptr<IIterator<std::string>>(new ListIterator(mounts));
    }
    std::vector<MountEntry> GetMounts() override {
        std::vector<MountEntry> out;
        for (size_t i = 0; i < mounts.size(); ++i) out.push_back(MountEntry{mounts[i], i < roots.size() ? roots[i] : "/"});
        return out;
    }

protected:
    uint64_t FetchBlockCount() override { return 100; }
    uint64_t FetchFreeBlockCount() override { return 60; }
    uint64_t FetchAllocatedBlockCount() override { return 40; }
    uint32_t FetchBlockSize() override { return 4096; }
    uint64_t FetchUsedInodeCount() override { return 0; }
    void FetchBlockMap(uint64_t, uint32_t, StaticBlockMap&) override {}
};

}}  // namespace kyt::test
