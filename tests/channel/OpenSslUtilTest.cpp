// Reading PEM public keys the way the allow lists and key files need, and comparing keys.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "channel/OpenSslUtil.h"
#include "tests/channel/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using kyt::test::ReadFile;
using kyt::test::RunOk;
using kyt::test::TempDir;

namespace {

// Checks which PEM text yields a usable RSA public key and when two keys count as the same. The
// openssl command line tool makes the keys in a temporary directory and exports them in several
// encodings, so the input does not come from the code under test. ReadPublicKeyBlock answers with
// an empty pointer when it finds no suitable key.
TEST(OpenSslUtil, OnlyAnRsaPublicKeyBlockCounts) {
    TempDir tmp;
    const std::string key = (tmp / "k.pem").string(), other = (tmp / "o.pem").string(), ec = (tmp / "ec.pem").string();
    RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key});
    RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", other});
    RunOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
    const std::string spki = RunOk({"openssl", "pkey", "-in", key, "-pubout"});
    const std::string pkcs1 = RunOk({"openssl", "rsa", "-in", key, "-RSAPublicKey_out"});
    const std::string otherSpki = RunOk({"openssl", "pkey", "-in", other, "-pubout"});
    const std::string ecSpki = RunOk({"openssl", "pkey", "-in", ec, "-pubout"});
    // Makes sure the tool wrote the older RSA header; otherwise the refusal of this text below
    // would prove nothing.
    ASSERT_EQ(0u, pkcs1.find("-----BEGIN RSA PUBLIC KEY-----"));

    RsaKeyPtr fromSpki = ossl::ReadPublicKeyBlock(spki);
    ASSERT_TRUE(fromSpki);
    // Other blocks before the public key are skipped; the first public key block counts.
    RsaKeyPtr afterOthers = ossl::ReadPublicKeyBlock(ReadFile(ec) + "junk line\n" + pkcs1 + spki + otherSpki);
    ASSERT_TRUE(afterOthers);
    // Equality with the first key shows that the block of the other key, which comes last, was not
    // the one taken.
    EXPECT_TRUE(ossl::SamePublicKey(fromSpki.get(), afterOthers.get()));

    EXPECT_FALSE(ossl::ReadPublicKeyBlock(pkcs1));
    // The header is the accepted one here, but the key inside is elliptic curve, so the header
    // alone does not decide.
    EXPECT_FALSE(ossl::ReadPublicKeyBlock(ecSpki));
    EXPECT_FALSE(ossl::ReadPublicKeyBlock(""));
    EXPECT_FALSE(ossl::ReadPublicKeyBlock("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));

    // Only the numbers count: the public block against the whole private key.
    RsaKeyPtr priv = ossl::WrapKey(nullptr);
    {
        std::string text = ReadFile(key);
        // The BIO reads from text without copying it, so text has to live until the BIO is freed.
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        priv = ossl::WrapKey(PEM_read_bio_PrivateKey(bio, nullptr, ossl::NoPassphrase, nullptr));
        BIO_free(bio);
    }
    ASSERT_TRUE(priv);
    EXPECT_TRUE(ossl::SamePublicKey(fromSpki.get(), priv.get()));
    EXPECT_FALSE(ossl::SamePublicKey(fromSpki.get(), ossl::ReadPublicKeyBlock(otherSpki).get()));
    // A null key is unequal to a real one, not an error.
    EXPECT_FALSE(ossl::SamePublicKey(fromSpki.get(), nullptr));
}

}  // namespace
