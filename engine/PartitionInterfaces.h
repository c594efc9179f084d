// IPartitionTable and IPartitionEntry: how every partition table and entry is seen
// (format code 0 MBR, 1 GPT).
#pragma once

#include <cstdint>
#include <string>

class IPartitionTable {
public:
    virtual ~IPartitionTable() = default;
    virtual int getPartitionFormat() = 0;
    // The disk's identifier: 8 hex digits of the MBR signature, or the GPT disk GUID.
    virtual std::string getDiskSignatureAsString() = 0;
};

class IPartitionEntry {
public:
    virtual ~IPartitionEntry() = default;
    virtual int getPartitionFormat() const = 0;
    virtual uint64_t getLbaStart() const = 0;
    virtual uint64_t getLbaEnd() const = 0;
    virtual uint64_t getLbaLength() const = 0;
};
