/*
 * Loads or creates the peer's RSA key pair and converts public keys to and from PEM text.
 * Constructing a PeerKeyPair leaves a matching pair both on disk and in memory: it reads the two
 * files, checks them against each other and generates a new pair if anything in that fails.
 * InstallPublicKey then copies the loaded public text to where an agent looks for permitted keys.
 */
#include "tools/peer/PeerKeys.h"

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <boost/filesystem/operations.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "channel/Encryption.h"
#include "common/FileUtil.h"

namespace fs = boost::filesystem;

namespace kyt { namespace peer {

const char* const PeerKeyPair::kPrivateKeyName = "kyt-peer-rsa.key";
const char* const PeerKeyPair::kPublicKeyName = "kyt-peer-rsa_public.key";

namespace {

typedef std::unique_ptr<BIO, ossl::BioFree> BioPtr;

void makePrivateDir(const fs::path& dir) {
    // A directory that already exists keeps its mode; 0700 is set only on one created here, and
    // only on the last path component.
    if (fs::exists(dir)) return;
    fs::create_directories(dir);
    if (::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error("cannot set the mode of " + dir.string());
}

}  // namespace

RsaKeyPtr ParsePublicKeyPem(const std::string& pem) {
    ossl::Initialize();
    RsaKeyPtr key = ossl::ReadPublicKeyBlock(pem);
    if (!key) throw std::runtime_error("no PEM \"PUBLIC KEY\" block holding an RSA key in the text");
    return key;
}

std::string PublicKeyPemOf(const RsaKeyPtr& key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The tests run in order, so a null BIO or key never reaches the PEM writer.
    if (!bio || !key || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        // Empties OpenSSL's error queue for this thread, so that a later call does not find this
        // failure in it.
        ERR_clear_error();
        throw std::runtime_error("cannot write a public key as PEM");
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is freed on return, so the text is copied
    // into a string.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

PeerKeyPair::PeerKeyPair(const fs::path& keyDir)
    : m_privateFile(keyDir / kPrivateKeyName), m_publicFile(keyDir / kPublicKeyName) {
    ossl::Initialize();
    makePrivateDir(keyDir);
    // Only the key-file operations are used: no agent key cache is involved.
    Encryption files(m_privateFile, m_publicFile, keyDir / "unused", 128);
    try {
        m_key = files.readRSAPrivateKey(m_privateFile);
        m_publicPem = FileUtil::readFileToString(m_publicFile);
        // Two readable files can still come from different pairs. Only 1 means equal; EVP_PKEY_eq
        // also has negative results, so testing for non-zero would not do.
        if (EVP_PKEY_eq(ParsePublicKeyPem(m_publicPem).get(), m_key.get()) != 1) {
            throw std::runtime_error("public key file does not match");
        }
    } catch (const std::exception&) {
        // A missing file, an unusable key and a mismatch all lead here, and both files are made
        // anew. The reads that follow are outside the try block, so a second failure reaches the
        // caller.
        files.generateRSAKey(m_privateFile, m_publicFile);
        m_key = files.readRSAPrivateKey(m_privateFile);
        m_publicPem = FileUtil::readFileToString(m_publicFile);
    }
}

fs::path PeerKeyPair::InstallPublicKey(const fs::path& allowDir, const std::string& name) const {
    makePrivateDir(allowDir);
    const fs::path target = allowDir / name;
    std::ofstream out(target.string(), std::ios::out | std::ios::binary | std::ios::trunc);
    out << m_publicPem;
    // Closed before the check, because buffered text may fail to reach the disk only at this
    // point.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + target.string());
    return target;
}

}}  // namespace kyt::peer
