// KeyMsg: generation checks, the sealed layout, opening and its refusals; Random.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/KeyMsg.h"
#include "channel/Random.h"
#include "tests/channel/CryptoTestUtil.h"

using namespace ctest;

namespace {

// Checks session key records from both sides: what KeyMsg seals is decrypted with raw RSA and
// compared field by field, and plaintexts that Plain builds without KeyMsg are encrypted with raw
// RSA and given to KeyMsg to open. Two RSA key pairs are made once for the suite and shared by its
// tests. Refusals are compared as the text ErrorText returns, which is empty when the call
// succeeded. The last test does not use the fixture and draws straight from Random.
class KeyMsgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 1024 bits make a 128-byte modulus, which is why the sealed records below are 128 bytes
        // long. The other key has the same size, so a length check cannot tell the two apart.
        key_ = GenerateKey(1024);
        otherKey_ = GenerateKey(1024);
    }
    static void TearDownTestSuite() {
        key_.reset();
        otherKey_.reset();
    }
    // The plaintext layout built independently: type, K, key, V, iv, SHA-1 of all that.
    static std::string Plain(uint16_t type, const std::string& key, const std::string& iv) {
        // Both numbers are written high byte first: type 1 with a 16-byte key starts 00 01 00 10.
        std::string p{char(type >> 8), char(type), char(key.size() >> 8), char(key.size())};
        p += key;
        p += std::string{char(iv.size() >> 8), char(iv.size())};
        p += iv;
        // The digest covers the type and both lengths too. With a 16-byte key and an 8-byte IV it
        // hashes 4 + 16 + 2 + 8 = 30 bytes and fills offsets 30 to 49.
        return p + Sha1(p);
    }
    static std::string OpenError(const std::string& sealed) {
        return ErrorText([&] { KeyMsg opened(*key_, sealed); });
    }
    static RsaKeyPtr key_, otherKey_;
};
RsaKeyPtr KeyMsgTest::key_, KeyMsgTest::otherKey_;

TEST_F(KeyMsgTest, GenerationChecksTypeThenMultipleThenRange) {
    struct Case {
        uint16_t type, bits;
        const char* error;  // empty: accepted
    } cases[] = {
        {1, 128, ""},
        {1, 32, ""},
        {1, 136, "key size 136 invalid, valid sizes 32-128"},
        {1, 256, "key size 256 invalid, valid sizes 32-128"},
        {1, 24, "key size 24 invalid, valid sizes 32-128"},
        {1, 0, "key size 0 invalid, valid sizes 32-128"},
        {1, 100, "key length 100 invalid: must be multiple of bytes"},
        {2, 100, "Unsupported key type"},
        {0, 128, "Unsupported key type"},
    };
    // {2, 100} breaks two rules and must report the type, so the type check comes first. 100 lies
    // within the range but is no whole number of bytes; 24 and 136 are whole bytes just outside
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
        // The expectations inside run only if the constructor accepts the sizes; a throw skips
        // them and leaves its text in error.
        std::string error = ErrorText([&] {
            KeyMsg k(c.type, c.bits);
            EXPECT_EQ(c.bits / 8, k.getKeySize());
            EXPECT_EQ(8, k.getIvSize());
            EXPECT_EQ(1, k.getType());
        });
        EXPECT_EQ(c.error, error);
    }
}

TEST_F(KeyMsgTest, SealedLayoutOpensToAnEqualRecord) {
    KeyMsg k(1, 128);
    const std::string sealed = k.encrypt(PublicOnly(key_));
    ASSERT_EQ(128u, sealed.size());
    const std::string plain = RawRsaDecrypt(key_, sealed);
    // 2 + 2 + 16 + 2 + 8 + 20 bytes: type, key length, key, IV length, IV, digest.
    ASSERT_EQ(50u, plain.size());
    // The explicit length is needed: without it the string would end at its first zero byte and be
    // empty.
    EXPECT_EQ(std::string("\x00\x01\x00\x10", 4), plain.substr(0, 4));
    EXPECT_EQ(k.getKey(), plain.substr(4, 16));
    EXPECT_EQ(std::string("\x00\x08", 2), plain.substr(20, 2));
    EXPECT_EQ(k.getIv(), plain.substr(22, 8));
    EXPECT_EQ(Sha1(plain.substr(0, 30)), plain.substr(30));

    KeyMsg opened(*key_, sealed);
    EXPECT_TRUE(opened == k);
    // Random padding: sealing twice gives different bytes that open to the same record.
    const std::string again = k.encrypt(PublicOnly(key_));
    EXPECT_NE(sealed, again);
    EXPECT_TRUE(KeyMsg(*key_, again) == k);
}

TEST_F(KeyMsgTest, OpeningAcceptsAnyTypeAndLengthsItIsGiven) {
    // Generation refuses type 7 and a 3-byte key, but opening takes the lengths from the record.
    // This one is 29 bytes; 26 is the least, with key and IV both empty.
    const std::string sealed = RawRsaEncrypt(key_, Plain(7, std::string(3, 'k'), std::string(0, 'i')));
    KeyMsg opened(*key_, sealed);
    EXPECT_EQ(7, opened.getType());
    EXPECT_EQ("kkk", opened.getKey());
    EXPECT_EQ(0, opened.getIvSize());
}

TEST_F(KeyMsgTest, OpeningRefusesDamagedRecords) {
    const std::string key(16, '\x11'), iv(8, '\x22');
    std::string good = Plain(1, key, iv);

    std::string flippedKey = good;
    // The lengths stay intact, so parsing reaches the digest comparison and that is what fails.
    flippedKey[6] ^= 1;  // a key byte; the digest is the old one
    std::string badDigest = good;
    badDigest[45] ^= 0x80;
    std::string longKeyField = good;
    // Offset 3 is the low byte of the key length. 4 + 64 = 68 runs past the 50 bytes there are, so
    // this ends as missing data and not as a bad digest.
    longKeyField[3] = 0x40;  // claims 64 key bytes
    struct Case {
        const char* name;
        std::string plain;
        const char* error;
    } cases[] = {
        {"extra byte", good + "x", "1 bytes of unexpected data found in session key buffer"},
        {"extra bytes", good + "xyz", "3 bytes of unexpected data found in session key buffer"},
        {"short", good.substr(0, 49), "ran out of data in key buffer while parsing"},
        {"shorter than 26", good.substr(0, 25), "ran out of data in key buffer while parsing"},
        {"empty", "", "ran out of data in key buffer while parsing"},
        {"key length too long", longKeyField, "ran out of data in key buffer while parsing"},
        {"flipped key byte", flippedKey, "session key invalid, failed sha1 checksum"},
        {"wrong digest", badDigest, "session key invalid, failed sha1 checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = OpenError(RawRsaEncrypt(key_, c.plain));
        // Only the start is compared, because the text goes on after "(KeyMsg:".
        EXPECT_TRUE(StartsWith(error, std::string(c.error) + " (KeyMsg:")) << error;
    }
    // The undamaged record opens, so each refusal above comes from its damage.
    EXPECT_TRUE(OpenError(RawRsaEncrypt(key_, good)).empty());
}

TEST_F(KeyMsgTest, OpeningRefusesWrongKeysAndDamagedCiphertext) {
    KeyMsg k(1, 128);
    const std::string sealed = k.encrypt(PublicOnly(key_));
    std::string flipped = sealed;
    flipped[64] ^= 0x01;
    // One flipped bit, one byte too few, one too many, nothing at all, and a block of the right
    // length that was never sealed.
    const std::string inputs[] = {flipped, sealed.substr(0, 127), sealed + "x", std::string(), std::string(128, '\0')};
    for (const std::string& in : inputs) {
        const std::string error = OpenError(in);
        // The padding check nearly always refuses; when it passes by chance, the layout or digest does.
        EXPECT_FALSE(error.empty());
        // Which check refuses depends on the bytes that decryption yields, so only the common
        // ending of the text is fixed.
        EXPECT_NE(std::string::npos, error.find("(KeyMsg:")) << error;
    }
    const std::string error = ErrorText([&] { KeyMsg opened(*otherKey_, sealed); });
    EXPECT_FALSE(error.empty());
}

TEST_F(KeyMsgTest, SealingNeedsElevenBytesOfRoom) {
    KeyMsg k(1, 128);  // 50-byte plaintext
    RsaKeyPtr small = GenerateKey(512);  // 64 bytes: room for 53
    // 50 + 11 = 61 bytes fit in 64, so a key half the size of the suite's still works.
    const std::string sealed = k.encrypt(PublicOnly(small));
    EXPECT_EQ(64u, sealed.size());
    EXPECT_TRUE(KeyMsg(*small, sealed) == k);

    // 60-byte modulus: room for 49.
    std::string modulus(60, '\xc5');
    modulus[59] = '\x01';
    // The same 61 bytes are one too many for a 60-byte modulus.
    EXPECT_EQ("error encrypting key session with RSA key",
              ErrorText([&] { k.encrypt(PublicKeyFromModulus(modulus)); }));
    // A null key must give the same error as a key that is too small.
    EXPECT_EQ("error encrypting key session with RSA key", ErrorText([&] { k.encrypt(RsaKeyPtr()); }));
}

TEST_F(KeyMsgTest, EqualityLooksAtTypeIvAndKey) {
    // Each refusal below changes one thing against this record. The 7-byte IV and the 15-byte key
    // are prefixes of the originals, so a comparison that ignored the lengths would miss them.
    const KeyMsg a(1, std::string(16, 'k'), std::string(8, 'i'));
    EXPECT_TRUE(a == KeyMsg(1, std::string(16, 'k'), std::string(8, 'i')));
    EXPECT_FALSE(a == KeyMsg(1, std::string(16, 'k'), std::string(8, 'j')));
    EXPECT_FALSE(a == KeyMsg(1, std::string(16, 'k'), std::string(7, 'i')));
    EXPECT_FALSE(a == KeyMsg(2, std::string(16, 'k'), std::string(8, 'i')));
    EXPECT_FALSE(a == KeyMsg(1, std::string(15, 'k'), std::string(8, 'i')));
    const KeyMsg g1(1, 128), g2(1, 128);
    EXPECT_NE(g1.getKey(), g2.getKey());
    EXPECT_NE(g1.getIv(), g2.getIv());
}

TEST(Random, FillsExactlyTheRequestedBytes) {
    Random r;
    unsigned char buf[64];
    std::memset(buf, 0xA5, sizeof buf);
    r.nextBytes(buf, 0);
    for (unsigned char c : buf) ASSERT_EQ(0xA5, c);
    // Writes offsets 8 to 39 only; the fill on both sides shows any byte written outside the
    // request.
    r.nextBytes(buf + 8, 32);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0xA5, buf[i]);
    for (int i = 40; i < 64; ++i) EXPECT_EQ(0xA5, buf[i]);
    // 32 random bytes all equal to the fill is a 2^-256 event.
    EXPECT_NE(0, std::memcmp(buf + 8, std::string(32, '\xA5').data(), 32));

    // Every byte value turns up in 64 KiB of draws (a broken source rarely manages that).
    std::string many(65536, '\0');
    r.nextBytes(reinterpret_cast<unsigned char*>(&many[0]), many.size());
    bool seen[256] = {};
    for (unsigned char c : many) seen[c] = true;
    // Each value is expected about 65536 / 256 = 256 times, so a missing one points to the source
    // and not to chance.
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << v;
    (void)r.nextByte();
}

}  // namespace
