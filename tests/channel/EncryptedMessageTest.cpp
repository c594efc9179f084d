// Encrypted protocol messages checked against an independent implementation (Python's
// cryptography): deciphering, the checks on the plain text, and the sending-side format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/Encryption.h"
#include "protogen/master.pb.h"
#include "tests/channel/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace ctest;

namespace {

// The reference side of the comparison. It takes key, IV, mode and data, all but the mode in hex,
// and prints hex. "wrap" lays out a 4-byte big-endian length, the message and its SHA-1 digest,
// then pads and encrypts: a 4-byte message makes 28 bytes, padded to 32. "plain" pads and encrypts
// any bytes, so a test can forge a faulty layout; "raw" adds no padding, so its input must be a
// multiple of 8. "unwrap" removes the encryption and padding but leaves length and digest in
// place.
const char* kPython = R"PY(
import sys, struct, hashlib
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives import padding
key, iv, mode, arg = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4])
def enc(plain, pad=True):
    if pad:
        p = padding.PKCS7(64).padder()
        plain = p.update(plain) + p.finalize()
    e = Cipher(Blowfish(key), modes.CBC(iv)).encryptor()
    return e.update(plain) + e.finalize()
if mode == 'wrap':
    out = enc(struct.pack('>I', len(arg)) + arg + hashlib.sha1(arg).digest())
elif mode == 'plain':
    out = enc(arg)
elif mode == 'raw':
    out = enc(arg, False)
elif mode == 'unwrap':
    d = Cipher(Blowfish(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(64).unpadder()
    out = u.update(d.update(arg) + d.finalize()) + u.finalize()
print(out.hex())
)PY";

// Each test gets a new fixture, but all calls within one test share a single cipher context, so
// state left over from one call would show up in the next.
class EncryptedMessageTest : public ::testing::Test {
protected:
    // The three paths name no real files: the tests pass their keys in with each call. The 16-byte
    // key comes with an 8-byte IV, the block size of Blowfish.
    EncryptedMessageTest()
        : enc_("/nonexistent/a", "/nonexistent/b", "/nonexistent/c", 128),
          key_(1, Unhex("00112233445566778899aabbccddeeff"), Unhex("0102030405060708")),
          ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {}

    // Runs the script on the fixture's key unless another is given. It needs /usr/bin/python3 with
    // the cryptography package installed.
    std::string Py(const std::string& mode, const std::string& arg, const KeyMsg* key = nullptr) {
        if (!key) key = &key_;
        std::string out = kyt::test::RunOk(
            {"/usr/bin/python3", "-c", kPython, Hex(key->getKey()), Hex(key->getIv()), mode, Hex(arg)});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return Unhex(out);
    }
    std::string Decrypt(const std::string& data) { return enc_.decryptMessage(key_, ctx_.get(), data); }
    std::string DecryptError(const std::string& data) { return ErrorText([&] { Decrypt(data); }); }
    // Big-endian, as the message layout wants it: 5 becomes 00 00 00 05.
    static std::string Be32(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

    Encryption enc_;
    KeyMsg key_;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_;
};

TEST_F(EncryptedMessageTest, IndependentlyWrappedMessageIsDecipheredAndUnwrapped) {
    net::MasterMessage inner;
    inner.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
    inner.mutable_log_message()->set_severity(net::LogMessage::Error);
    inner.mutable_log_message()->set_message(std::string(1000, 'z'));
    inner.mutable_log_message()->set_epoch_utc(1234567890);
    const std::string bytes = inner.SerializeAsString();
    const std::string data = Py("wrap", bytes);
    // Whole cipher blocks, since the padding fills up the last one.
    EXPECT_EQ(0u, data.size() % 8);

    const std::string out = Decrypt(data);
    EXPECT_EQ(bytes, out);
    net::MasterMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(out));
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, parsed.command_response().response());

    // Another key length (8 bytes) works the same way.
    const KeyMsg shortKey(1, Unhex("0f1e2d3c4b5a6978"), Unhex("8877665544332211"));
    // The context was just used with a 16-byte key, so this also shows that the key length is set
    // anew for each call.
    EXPECT_EQ(bytes, enc_.decryptMessage(shortKey, ctx_.get(), Py("wrap", bytes, &shortKey)));
}

TEST_F(EncryptedMessageTest, DamagedPlainTextsFailWithTheirTexts) {
    const std::string msg = "\x32\x02\x08\x03";
    // The layout is 4 length bytes, 4 message bytes and 20 digest bytes, 28 in all. Index 10
    // therefore falls in the digest and index 5, changed further down, in the message.
    std::string badDigest = Be32(4) + msg + Sha1(msg);
    badDigest[10] ^= 0x01;
    std::string flippedBody = Be32(4) + msg + Sha1(msg);
    flippedBody[5] ^= 0x40;
    // The length cases sit just beside the right value, 4, or at the largest one. Adding the 24
    // bytes of length field and digest to 4294967295 in 32 bits would wrap to 23, so that case
    // catches a check that overflows. The 23-byte text is one short of the smallest valid layout.
    struct Case {
        const char* name;
        std::string plain;
        std::string error;
    } cases[] = {
        {"bad digest", badDigest, "encrypted message from host invalid, failed sha1 checksum"},
        {"flipped message bit", flippedBody, "encrypted message from host invalid, failed sha1 checksum"},
        {"length one more", Be32(5) + msg + Sha1(msg),
         "received invalid encrypted message from host: embedded message length (5) not valid"},
        {"length one less", Be32(3) + msg + Sha1(msg),
         "received invalid encrypted message from host: embedded message length (3) not valid"},
        {"length all ones", Be32(0xffffffffu) + msg + Sha1(msg),
         "received invalid encrypted message from host: embedded message length (4294967295) not valid"},
        {"23 bytes", Be32(0) + std::string(19, 'a'), "received invalid encrypted message from host: message too short"},
        {"empty plain text", "", "received invalid encrypted message from host: message too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These texts are correctly padded and encrypted, so deciphering succeeds and it is the
        // checks on the plain text that must fail.
        const std::string error = DecryptError(Py("plain", c.plain));
        // Just the start is compared; what follows the function name in the message is left open.
        EXPECT_TRUE(StartsWith(error, c.error + " (decryptMessage:")) << error;
    }
    // L = 0 with the digest of nothing is a valid, empty inner message.
    EXPECT_EQ("", Decrypt(Py("plain", Be32(0) + Sha1(""))));
}

TEST_F(EncryptedMessageTest, BadPaddingAndBadLengthsFailTheFinalStep) {
    // The explicit length keeps the zero byte, at which a plain literal would end.
    const std::string msg("\x2a\x00", 2);
    const std::string plain = Be32(2) + msg + Sha1(msg);  // 26 bytes
    // Six bytes bring the 26 up to 32, a multiple of 8, as the "raw" mode requires.
    std::string badPad = plain + std::string(5, '\x06');
    badPad += '\x05';  // the last byte asks for five 05 bytes: inconsistent
    // PKCS#7 padding bytes run from 1 to 8 for this block size, so a final zero is not valid
    // padding.
    std::string zeroPad = plain + std::string(6, '\0');
    const std::string finalError = "final cipher error while decrypting protocol message (decryptMessage:";
    EXPECT_TRUE(StartsWith(DecryptError(Py("raw", badPad)), finalError)) << DecryptError(Py("raw", badPad));
    EXPECT_TRUE(StartsWith(DecryptError(Py("raw", zeroPad)), finalError));
    // Even an empty message has a padding block when encrypted, so no data at all cannot be a
    // complete message.
    EXPECT_TRUE(StartsWith(DecryptError(""), finalError));
    const std::string good = Py("wrap", msg);
    // The good message is 32 bytes long. Cut to 31 it ends in a partial block, and cut to 7 it has
    // no whole block at all.
    EXPECT_TRUE(StartsWith(DecryptError(good.substr(0, good.size() - 1)), finalError));
    EXPECT_TRUE(StartsWith(DecryptError(good.substr(0, 7)), finalError));
    EXPECT_EQ(msg, Decrypt(good));  // and the context is still usable after failures
}

TEST_F(EncryptedMessageTest, WrongKeyIsRefused) {
    // The IV equals the fixture's, so the key alone differs.
    const KeyMsg other(1, Unhex("ffeeddccbbaa99887766554433221100"), Unhex("0102030405060708"));
    const std::string data = Py("wrap", std::string(40, 'q'), &other);
    // The text is left open: a wrong key gives garbage, and whether the padding, the length or the
    // digest check trips first depends on that garbage.
    EXPECT_FALSE(DecryptError(data).empty());
}

TEST_F(EncryptedMessageTest, EncryptMessageMatchesTheIndependentFormat) {
    net::MasterMessage m;
    m.mutable_devices_request();
    const std::string bytes = m.SerializeAsString();
    const std::string data = enc_.encryptMessage(key_, ctx_.get(), bytes);
    // Byte equality can be expected because the key and IV are fixed and nothing random enters the
    // format.
    EXPECT_EQ(Py("wrap", bytes), data);
    EXPECT_EQ(Be32(bytes.size()) + bytes + Sha1(bytes), Py("unwrap", data));

    const std::string empty = enc_.encryptMessage(key_, ctx_.get(), "");
    // Length and digest come to 24 bytes, already a multiple of 8, so the padding adds a whole
    // block and makes 32.
    EXPECT_EQ(32u, empty.size());
    EXPECT_EQ(Be32(0) + Sha1(""), Py("unwrap", empty));
    EXPECT_EQ("", Decrypt(empty));
}

// Encrypts and deciphers in turn on one context, with messages of different lengths. If the last
// cipher block carried over in place of the IV, the second encryption of the same text would
// differ from the first.
TEST_F(EncryptedMessageTest, EachCallStartsAfreshWithTheSameContext) {
    const std::string a(100, 'a'), b(5, 'b');
    const std::string ea = enc_.encryptMessage(key_, ctx_.get(), a);
    EXPECT_EQ(a, Decrypt(ea));
    EXPECT_EQ(ea, enc_.encryptMessage(key_, ctx_.get(), a));  // nothing chains between messages
    const std::string eb = enc_.encryptMessage(key_, ctx_.get(), b);
    EXPECT_EQ(b, Decrypt(eb));
    // The older message still deciphers after a newer one, so the order of messages does not
    // matter.
    EXPECT_EQ(a, Decrypt(ea));
}

TEST_F(EncryptedMessageTest, RecordsTheCipherCannotUseAreRefused) {
    // An IV of another length would be read past its end by the cipher.
    const KeyMsg shortIv(1, std::string(16, 'k'), std::string(4, 'i'));
    // The key has a usable length and the data is two whole blocks, which leaves the 4-byte IV as
    // the reason for the refusal.
    EXPECT_TRUE(StartsWith(ErrorText([&] { enc_.decryptMessage(shortIv, ctx_.get(), std::string(16, 'x')); }),
                           "cipher error while decrypting protocol message"));
    EXPECT_TRUE(StartsWith(ErrorText([&] { enc_.encryptMessage(shortIv, ctx_.get(), "x"); }),
                           "error encrypting protocol message: cipher error"));
    // The reverse case, a proper 8-byte IV with an empty key. It must fail, but with no particular
    // text.
    const KeyMsg noKey(1, std::string(), std::string(8, 'i'));
    EXPECT_FALSE(ErrorText([&] { enc_.decryptMessage(noKey, ctx_.get(), std::string(16, 'x')); }).empty());
}

}  // namespace
