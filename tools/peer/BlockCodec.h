// The test peer's block codec: MD5 sums of blocks, and one-shot encoding and decoding of a
// block as the agent's block streams carry it (raw, a zlib stream, or a QuickLZ block).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zlib.h>

namespace kyt { namespace peer {

typedef std::array<unsigned char, 16> Md5Sum;

enum class BlockEncoding { Raw, Zlib, QuickLz };
const char* ToString(BlockEncoding encoding);

// MD5 of a byte range, with one digest context per thread.
Md5Sum Md5Of(const void* data, std::size_t length);
inline Md5Sum Md5Of(const std::string& data) { return Md5Of(data.data(), data.size()); }
// The sum as the 16 bytes of a protocol field, and back (false unless exactly 16 bytes).
std::string SumBytes(const Md5Sum& sum);
bool SumFromBytes(const std::string& bytes, Md5Sum& sum);

std::string Hex(const std::string& bytes);
// Throws std::invalid_argument for an odd length or a character that is no hex digit.
std::string Unhex(const std::string& hex);

// Encodes and decodes single blocks; keeps its zlib streams and QuickLZ scratch areas
// between calls. One object per thread.
class BlockCodec {
public:
    explicit BlockCodec(int zlibLevel = 1);
    ~BlockCodec();
    BlockCodec(const BlockCodec&) = delete;
    BlockCodec& operator=(const BlockCodec&) = delete;

    // The block in the given encoding (Raw: a copy). Unlike the agent, the encoded form is
    // kept even when it is not shorter than the block.
    void Encode(const void* block, std::size_t length, BlockEncoding encoding, std::string& out);

    // Decodes one block that must come out exactly `blockSize` bytes long. Raw: the bytes
    // must be the block itself. Zlib: one complete zlib stream with nothing after it.
    // QuickLZ: one block whose header states exactly its stored and decoded lengths.
    // Answers false with the reason in `why` (never reads or writes out of bounds).
    bool Decode(const std::string& stored, BlockEncoding encoding, uint32_t blockSize, std::string& out,
                std::string& why);

private:
    z_stream m_deflate;
    z_stream m_inflate;
    std::unique_ptr<unsigned char[]> m_qlzCompress;
    std::unique_ptr<unsigned char[]> m_qlzDecompress;
};

}}  // namespace kyt::peer
