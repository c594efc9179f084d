/*
 * Loads the agent's RSA key pair and sealed backup key from disk, makes what is missing, and
 * encrypts and decrypts protocol messages with such a key. loadKeys drives the file half: it
 * judges the paths, reads the private key, then the public key text, then the backup key, because
 * each later step needs the private key. Readers go through openKeyFile and writers through
 * writeKeyFile. The exception type carries the decision between them: an access error stops the
 * load, while a missing or unparsable file is made anew. The message half keeps no state here and
 * works on the key and cipher context its caller passes.
 */
#include "channel/Encryption.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "channel/PackedBinStreamReader.h"
#include "common/FileUtil.h"
#include "common/TrustedPath.h"
#include "logging/LogStreams.h"

namespace fs = boost::filesystem;

// The value stands in the header; this definition gives the constant an address, which it needs
// when it is bound to a reference.
const uint32_t Encryption::kSessionKeyFileMagic;

namespace {

// The process-wide key cache: filled once, under the mutex, then read without it. It is
// never destroyed: its key must not be freed after OpenSSL's clean-up at exit.
RsaKeyInfo& g_rsaKeyInfo = *new RsaKeyInfo();
// Set with release order after g_rsaKeyInfo is filled and read with acquire order, so a thread
// that sees true also sees the finished keys.
std::atomic<bool> g_isRsaKeyInfoValid(false);
// Held for the whole first load, file generation included, so two threads cannot each create a key
// pair and overwrite one another's files.
boost::mutex g_rsaKeyInfoMutex;

typedef std::unique_ptr<BIO, ossl::BioFree> BioPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, ossl::PkeyCtxFree> PkeyCtxPtr;

// The failure texts of one key file's writer.
struct KeyFileTexts {
    // Name of the public method reported in the exceptions, since writeKeyFile itself serves
    // several of them.
    const char* function;
    const char* openError;
    // Passed on as the second argument of the open error's exception; the other failures of
    // writeKeyFile pass true.
    bool openErrno;
    const char* writeError;
    const char* chmodError;
};

// Closes and removes the temporary file unless it was renamed into place.
class TempFileGuard {
public:
    // Takes over the descriptor and the name; from here each early exit by exception cleans up
    // both.
    TempFileGuard(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
    ~TempFileGuard() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_name.empty()) ::unlink(m_name.c_str());
    }
    int fd() const { return m_fd; }
    // Gives up ownership before the caller closes the descriptor itself, so it is not closed a
    // second time by the destructor, when its number may already belong to another file.
    int release_fd() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // An empty name switches off the unlink; to be called only once the rename has succeeded.
    void keep() { m_name.clear(); }

private:
    int m_fd;
    std::string m_name;
};

// Writes `content` to a new file beside `target` (mode 0600 from its creation), sets
// `mode`, syncs it and renames it over `target`, so a reader sees the old file or the
// complete new one, never a part.
void writeKeyFile(const fs::path& target, const std::string& content, mode_t mode, const KeyFileTexts& t) {
    fs::path dir = target.parent_path();
    // A bare file name has no parent path, and an empty string is no valid directory for mkdir or
    // open.
    if (dir.empty()) dir = ".";
    // Creates the last directory level only; a missing grandparent is an error. An existing
    // directory keeps its mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved at once, because building the exception's arguments may change errno.
        const int e = errno;
        throw fs::filesystem_error("cannot create directory", dir, boost::system::error_code(e, boost::system::system_category()));
    }

    // The temporary file must lie in the target's directory, as rename cannot cross file systems.
    // For "keys/id.pem" the pattern is "keys/.id.pem.XXXXXX".
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
    // the final name is read from it afterwards.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw AgentException(t.openError, t.openErrno, t.function, __LINE__);
    TempFileGuard guard(fd, name.data());

    const char* p = content.data();
    std::size_t left = content.size();
    // write may take only part of the data: if 4 of 10 bytes are accepted, the next round offers
    // the other 6. An interrupted call is repeated, and a result of 0 counts as failure so the
    // loop cannot spin forever.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw AgentException(t.writeError, true, t.function, __LINE__);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Set through the descriptor, so the umask does not alter the mode. It comes after the
    // writing, though even 0400 would not stop writes through a descriptor already open.
    if (::fchmod(fd, mode) != 0) throw AgentException(t.chmodError, true, t.function, __LINE__);
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an empty or partial file.
    if (::fsync(fd) != 0) throw AgentException(t.writeError, true, t.function, __LINE__);
    // A late write error can still surface in close, so its result is checked while the old target
    // is untouched.
    if (::close(guard.release_fd()) != 0) throw AgentException(t.writeError, true, t.function, __LINE__);
    if (::rename(name.data(), target.c_str()) != 0) {
        throw AgentException(std::string("error replacing key file ") + target.string(), true, t.function, __LINE__);
    }
    guard.keep();
    // Syncing the directory makes the rename itself durable. Its failure is ignored, because the
    // complete file is already in place.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// The pointer refers to memory owned by the BIO, so the text is copied and outlives it.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// OPENSSL_cleanse is not optimised away as a plain memset before destruction could be. It wipes
// this string's present content, not copies made earlier.
void cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

std::string publicKeyPemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ossl::LastErrorText();
        throw AgentException("error saving new RSA key to public key file");
    }
    return bioText(bio.get());
}

void writePublicKeyFile(const fs::path& path, EVP_PKEY* key) {
    // A rewritten file keeps its mode; a new one is readable by everyone, as a public key may be.
    struct stat st;
    // The mask drops the file-type bits: st_mode 0100600 gives 0600. When stat fails the file is
    // taken as new.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    writeKeyFile(path, publicKeyPemOf(key), mode,
                 {"generateRSAKey", "error opening public key file", false,
                  "error saving new RSA key to public key file", "error opening public key file"});
}

// Tells "cannot get at the file" from "missing or bad content". loadKeys replaces files only for
// the second kind. Boost's filesystem_error derives from system_error, so a failed mkdir in
// writeKeyFile counts as an access error too.
bool isAccessError(const std::exception& e) {
    return dynamic_cast<const KeyFileAccessException*>(&e) != nullptr ||
           dynamic_cast<const boost::system::system_error*>(&e) != nullptr;
}

// A key file as the walk that judged it opened it; a refused one, or one that cannot be
// opened (`openError`), throws. Missing stays missing: the agent makes the file.
TrustedFile openKeyFile(const fs::path& file, const std::string& openError, const char* function) {
    FileDemands demands;
    demands.oneLink = true;
    TrustedFile opened = OpenTrustedFile(file, demands);
    // A missing file is also returned here, unopened, so callers must test open() before reading.
    if (opened.judgement().trust != PathTrust::Untrusted) return opened;
    // Untrusted covers two cases: error() is 0 when the path was refused by judgement, and
    // otherwise holds the errno of the failed opening.
    if (opened.error() == 0)
        throw KeyFileAccessException("refusing key file " + file.string() + ": " + opened.judgement().reason);
    // Put back because calls since the failure may have changed errno, which the exception is to
    // report.
    errno = opened.error();
    throw KeyFileAccessException(openError, true, function, __LINE__);
}

// The whole text of a key file; a missing file reads as empty.
std::string readKeyFile(const fs::path& file) {
    TrustedFile opened = openKeyFile(file, "error opening key file " + file.string(), __func__);
    std::string text;
    // An unopened file skips the read and leaves the text empty; the parsers then fail on it,
    // which leads loadKeys to make a new file. After a failed read the partial text is wiped, as
    // it may hold private key material.
    if (opened.open() && !opened.Read(text)) {
        cleanse(text);
        throw KeyFileAccessException("error reading key file " + file.string(), true, __func__, __LINE__);
    }
    return text;
}

}  // namespace

// Only stores the settings; no file is touched before a method is called.
Encryption::Encryption(const fs::path& rsaPrivateKeyFile_, const fs::path& rsaPublicKeyFile_,
                       const fs::path& sessionKeyFile_, uint16_t sessionKeySize_)
    : rsaPrivateKeyFile(rsaPrivateKeyFile_),
      rsaPublicKeyFile(rsaPublicKeyFile_),
      sessionKeyFile(sessionKeyFile_),
      sessionKeySize(sessionKeySize_) {}

// Double-checked loading. The cache belongs to the process, not the object: after one success, an
// object with other paths still receives the cached keys. A failed load leaves the flag false, so
// the next call tries again, and `info` may then be partly filled.
void Encryption::loadKeys(RsaKeyInfo& info) {
    if (g_isRsaKeyInfoValid.load(std::memory_order_acquire)) {
        info = g_rsaKeyInfo;
        return;
    }
    boost::lock_guard<boost::mutex> lock(g_rsaKeyInfoMutex);
    // Tested again under the mutex, because another thread may have finished the load while this
    // one waited.
    if (g_isRsaKeyInfoValid.load(std::memory_order_acquire)) {
        info = g_rsaKeyInfo;
        return;
    }
    try {
        ossl::Initialize();
        // Keys that another user could have placed or changed are neither used nor replaced.
        for (const fs::path* file : {&rsaPrivateKeyFile, &rsaPublicKeyFile, &sessionKeyFile}) {
            // All three paths are judged before anything is read or written, so one refused file
            // prevents the generation of the others.
            const PathJudgement judged = JudgePath(*file);
            if (!judged.usable())
                throw KeyFileAccessException("refusing key file " + file->string() + ": " + judged.reason);
        }
        bool newPair = false;
        try {
            info.rsaKey = readRSAPrivateKey(rsaPrivateKeyFile);
        } catch (const std::exception& e) {
            // A private key that exists but cannot be read must not be replaced: the backup key
            // sealed to it could no longer be opened.
            if (isAccessError(e)) throw;
            LOG_WARN_HOST_FILE(rsaPrivateKeyFile.string())
                << "RSA private key file " << rsaPrivateKeyFile.string() << " is missing or unusable (" << e.what()
                << ")";
            LOG_WARN_HOST_FILE(rsaPrivateKeyFile.string()) << "generating new RSA private key!";
            generateRSAKey(rsaPrivateKeyFile, rsaPublicKeyFile);
            // Read back from disk, so the key in use has passed the checks of readRSAPrivateKey
            // and is the one later starts will find.
            info.rsaKey = readRSAPrivateKey(rsaPrivateKeyFile);
            newPair = true;
        }
        info.publicKeyPem = loadPublicKeyPem(info.rsaKey);
        // An existing backup-key file is sealed to the former private key and useless with the new
        // one, so it is replaced without trying to read it.
        if (newPair) {
            LOG_WARN_HOST_FILE(sessionKeyFile.string()) << "generating new encryption key!";
            newSessionKeyFile(sessionKeySize, rsaPrivateKeyFile, sessionKeyFile);
        }

        // Limits the loop to one new file. The first failed read writes a file and sets this flag;
        // a second failed read is thrown instead of looping.
        bool wroteNew = false;
        for (;;) {
            try {
                info.backupKey = readSessionKeyFile(*info.rsaKey, sessionKeyFile);
                break;
            } catch (const std::exception& e) {
                if (wroteNew || isAccessError(e)) throw;
                LOG_WARN_HOST_FILE(sessionKeyFile.string())
                    << "session key file " << sessionKeyFile.string() << " is missing or unusable (" << e.what()
                    << "), generating new encryption key!";
            }
            try {
                newSessionKeyFile(sessionKeySize, rsaPrivateKeyFile, sessionKeyFile);
            } catch (...) {
                LOG_ERROR_HOST_FILE(sessionKeyFile.string()) << "error generating new encryption key";
                throw;
            }
            wroteNew = true;
        }
    } catch (const std::exception& e) {
        LOG_ERROR_HOST_FILE(rsaPrivateKeyFile.string()) << "could not load the agent's key files: " << e.what();
        throw;
    }
    // The copy must come before the flag is stored: readers on the fast path take no lock and
    // would otherwise see half-filled keys.
    g_rsaKeyInfo = info;
    g_isRsaKeyInfoValid.store(true, std::memory_order_release);
}

// A matching file's text is returned unchanged, not re-encoded. Access errors from readKeyFile
// pass through, so an unreadable public key file is not rewritten.
std::string Encryption::loadPublicKeyPem(const RsaKeyPtr& key) {
    std::string text = readKeyFile(rsaPublicKeyFile);
    RsaKeyPtr stored = ossl::ReadPublicKeyBlock(text);
    if (stored && ossl::SamePublicKey(stored.get(), key.get())) return text;
    LOG_WARN_HOST_FILE(rsaPublicKeyFile.string())
        << "RSA public key file " << rsaPublicKeyFile.string()
        << " is missing or does not match the private key, writing it anew";
    writePublicKeyFile(rsaPublicKeyFile, key.get());
    // Returns what the file now holds, so text and file agree.
    return readKeyFile(rsaPublicKeyFile);
}

void Encryption::generateRSAKey(const fs::path& privateKeyFile, const fs::path& publicKeyFile) {
    ossl::Initialize();
    RsaKeyPtr key = ossl::WrapKey(EVP_RSA_gen(1024));
    if (!key) {
        ossl::LastErrorText();
        throw AgentException("error generating new RSA key");
    }
    // Secure memory: cleared when the BIO is freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    // No cipher and no passphrase are given, which is what readRSAPrivateKey expects when it reads
    // the file back.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ossl::LastErrorText();
        throw AgentException("error saving new RSA key to private key file");
    }
    // This copy lies in ordinary memory, outside the BIO's secure heap, so it is wiped on both the
    // success and the failure path.
    std::string privatePem = bioText(bio.get());
    bio.reset();
    try {
        writeKeyFile(privateKeyFile, privatePem, 0400,
                     {"generateRSAKey", "error opening private key file", true,
                      "error saving new RSA key to private key file", "error setting permissions on private key file"});
    } catch (...) {
        cleanse(privatePem);
        throw;
    }
    cleanse(privatePem);
    // Written after the private key on purpose: if this step fails, loadPublicKeyPem can derive
    // the public file from the private one, but not the reverse.
    writePublicKeyFile(publicKeyFile, key.get());
}

// A missing file arrives as empty text and fails at the PEM parser, so it ends in the same
// AgentException as a damaged one.
RsaKeyPtr Encryption::readRSAPrivateKey(const fs::path& privateKeyFile) {
    ossl::Initialize();
    std::string text = readKeyFile(privateKeyFile);
    LOG_DEBUG << "using RSA private key from: " << privateKeyFile.string();
    // BIO_new_mem_buf takes an int length and treats a negative one as "null-terminated", so a
    // larger size must not reach the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        cleanse(text);
        throw AgentException("error reading private key from BIO");
    }
    // The BIO reads straight from `text` without copying, so `text` may be wiped only after the
    // BIO is freed.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        cleanse(text);
        throw AgentException("error creating private key BIO");
    }
    // A callback is passed because OpenSSL's default one would prompt on the terminal for an
    // encrypted key.
    RsaKeyPtr key = ossl::WrapKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, ossl::NoPassphrase, nullptr));
    bio.reset();
    cleanse(text);
    // The PEM reader also accepts other key types, such as EC, which are turned away here.
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        // Empties the thread's OpenSSL error queue, so a later call does not report this failure
        // as its own.
        ERR_clear_error();
        throw AgentException("error reading private key from BIO");
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Parsing proves only the format; this checks that the key's numbers fit together.
    if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
        ERR_clear_error();
        throw AgentException("RSA key invalid");
    }
    return key;
}

// Builds the whole file in memory, so a failure while sealing leaves the old file as it was. It
// reads the private key from its file and must not call loadKeys, which may be holding the
// non-recursive mutex around this call.
void Encryption::newSessionKeyFile(uint16_t keySizeBits, const fs::path& privateKeyFile,
                                   const fs::path& sessionKeyFile_) {
    RsaKeyPtr key = readRSAPrivateKey(privateKeyFile);
    std::ostringstream out(std::ios::out | std::ios::binary);
    FileUtil::writeMagic(out, kSessionKeyFileMagic);
    try {
        createSessionKey(KeyMsg::kTypeBlowfishCbc, keySizeBits, out, key);
    } catch (const std::exception&) {
        LOG_ERROR << "creating new session key failed";
        throw;
    }
    if (!out) KYT_THROW(AgentException, "error writing session key file");
    writeKeyFile(sessionKeyFile_, out.str(), 0400,
                 {"newSessionKeyFile", "error opening session key file", true, "error writing session key file",
                  "error setting permissions on session key file"});
}

// Only the sealed form goes to the stream; the new record itself is dropped, and its key is
// recovered by reading the file back.
void Encryption::createSessionKey(uint16_t keyType, uint16_t keySizeBits, std::ostream& out, RsaKeyPtr key) {
    KeyMsg record(keyType, keySizeBits);
    const std::string sealed = record.encrypt(key);
    if (sealed.size() > 0xffff) KYT_THROW(AgentException, "error writing encrypted session key");
    // High byte first: a sealed size of 300 is stored as 0x01 0x2C. The check above keeps the size
    // within these 16 bits.
    const char len[2] = {static_cast<char>(sealed.size() >> 8), static_cast<char>(sealed.size() & 0xff)};
    out.write(len, 2);
    out.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
    if (!out) KYT_THROW(AgentException, "error writing encrypted session key");
}

boost::shared_ptr<KeyMsg> Encryption::readSessionKeyFile(EVP_PKEY& key, const fs::path& sessionKeyFile_) {
    TrustedFile file = openKeyFile(sessionKeyFile_, "error oepning session key file", __func__);
    if (!file.open()) {
        // A missing file is not an access error, so it gets a plain AgentException, which lets
        // loadKeys create the file; errno is set for its text.
        errno = ENOENT;
        throw AgentException("error oepning session key file", true, __func__, __LINE__);
    }
    // The record is at most 6 + 65535 bytes; anything after it is ignored.
    std::string content;
    // The 6 bytes are the 4 of the magic number and the 2 of the length, so a huge file is not
    // read whole.
    if (!file.Read(content, 6 + 0xffff))
        throw KeyFileAccessException("error reading session key file", true, __func__, __LINE__);

    std::istringstream in(content, std::ios::in | std::ios::binary);
    FileUtil::verifyMagic(in, kSessionKeyFileMagic);
    unsigned char lenBytes[2] = {0, 0};
    in.read(reinterpret_cast<char*>(lenBytes), 2);
    // The bytes are unsigned, so 0x01 0x2C gives 300 without sign extension. After a failed read
    // they may still be 0; the stream's failed state is what counts below.
    const std::size_t n = (std::size_t(lenBytes[0]) << 8) | lenBytes[1];
    std::string sealed(n, '\0');
    if (in && n > 0) in.read(&sealed[0], static_cast<std::streamsize>(n));
    // Catches both a missing length and a file shorter than its length field promises.
    if (!in) KYT_THROW(AgentException, "error reading session key file");
    boost::shared_ptr<KeyMsg> record = boost::make_shared<KeyMsg>(key, sealed);
    // The block cipher takes an 8-byte IV and sizes its output by it: a record the agent
    // could not have made is refused here rather than read or written past its end later.
    if (record->getType() != KeyMsg::kTypeBlowfishCbc || record->getIvSize() != KeyMsg::kIvSize ||
        record->getKeySize() < KeyMsg::kMinKeyBits / 8 || record->getKeySize() > KeyMsg::kMaxKeyBits / 8) {
        KYT_THROW(AgentException, "session key file holds an unusable key (type " + std::to_string(record->getType()) +
                                      ", " + std::to_string(record->getKeySize()) + " key bytes, " +
                                      std::to_string(record->getIvSize()) + " IV bytes)");
    }
    return record;
}

// The context is set up afresh from the record's key and IV on each call, so it can be reused and
// messages do not depend on one another. It holds state during the call and must not be shared by
// threads at the same time.
std::string Encryption::decryptMessage(const KeyMsg& key, EVP_CIPHER_CTX* ctx, const std::string& data) {
    // Initialisation takes two steps: Blowfish keys vary in length, so the cipher is chosen first,
    // then the key length set, and only then the key and IV loaded. Loading all at once would use
    // the default length of 16 bytes.
    const EVP_CIPHER* cipher = ossl::BlowfishCbc();
    const std::string keyBytes = key.getKey();
    const std::string iv = key.getIv();
    // Also serves below as the block size, since both are 8 bytes for Blowfish.
    const int ivSize = EVP_CIPHER_get_iv_length(cipher);
    // The cipher reads exactly 8 IV bytes: a record with another IV length is refused
    // rather than read past its end.
    if (ctx == nullptr || static_cast<int>(iv.size()) != ivSize || keyBytes.empty() ||
        data.size() > static_cast<std::size_t>(INT_MAX - 2 * ivSize) ||
        EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyBytes.size())) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(keyBytes.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), 0) != 1) {
        ossl::LastErrorText();
        KYT_THROW(AgentException, "cipher error while decrypting protocol message");
    }

    std::vector<unsigned char> plain;
    // Reserves for the largest later resize, outLen + 8 with outLen at most data.size() + 8, so
    // the plaintext is not moved to a new buffer.
    plain.reserve(data.size() + 2 * ivSize);
    plain.resize(data.size() + ivSize);
    int outLen = 0;
    if (EVP_DecryptUpdate(ctx, plain.data(), &outLen, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1) {
        ossl::LastErrorText();
        KYT_THROW(AgentException, "cipher error while decrypting protocol message");
    }
    if (outLen < 0) KYT_THROW(AgentException, "cipher error while decrypting protocol message (length < 0)");
    if (static_cast<std::size_t>(outLen) > plain.size()) KYT_THROW(AgentException, "decrypting message overflowed buffer");
    // Room for the final block after the output.
    plain.resize(static_cast<std::size_t>(outLen) + ivSize);
    int finalLen = 0;
    // The update holds back the last block, which may be padding; this call checks and strips it.
    // For a 10-byte message, 40 encrypted bytes yield 32 from the update and 2 here, 34 in all. A
    // wrong key or an incomplete last block usually shows up at this point.
    if (EVP_DecryptFinal_ex(ctx, plain.data() + outLen, &finalLen) != 1) {
        const std::string why = ossl::LastErrorText();
        LOG_DEBUG << "cipher error while decrypting protocol message: " << why;
        KYT_THROW(AgentException, "final cipher error while decrypting protocol message");
    }
    const std::size_t total = static_cast<std::size_t>(outLen) + static_cast<std::size_t>(finalLen);
    if (finalLen < 0 || total > plain.size()) {
        KYT_THROW(AgentException, "decrypting message overflowed buffer during final");
    }
    plain.resize(total);

    // The plaintext is a 4-byte length, the message and a 20-byte SHA-1, so even an empty message
    // has 24 bytes.
    if (plain.size() < 24) KYT_THROW(AgentException, "received invalid encrypted message from host: message too short");
    std::istringstream head(std::string(reinterpret_cast<const char*>(plain.data()), 4));
    PackedBinStreamReader<std::istringstream> reader(&head);
    uint32_t len = 0;
    reader >> len;
    // The sum is taken in 64 bits and cannot wrap. Exact equality rules out trailing bytes and
    // keeps the digest accesses below in bounds: length 10 needs exactly 34 bytes.
    if (static_cast<uint64_t>(len) + 24 != plain.size()) {
        KYT_THROW(AgentException, "received invalid encrypted message from host: embedded message length (" +
                                      std::to_string(len) + ") not valid");
    }
    unsigned char digest[20];
    if (!ossl::Sha1(plain.data() + 4, len, digest)) KYT_THROW(AgentException, "error computing SHA1 of message from host");
    // The digest covers the message only, not its length field.
    if (CRYPTO_memcmp(digest, plain.data() + 4 + len, 20) != 0) {
        KYT_THROW(AgentException, "encrypted message from host invalid, failed sha1 checksum");
    }
    return std::string(reinterpret_cast<const char*>(plain.data()) + 4, len);
}

std::string Encryption::encryptMessage(const KeyMsg& key, EVP_CIPHER_CTX* ctx, const std::string& message) {
    const EVP_CIPHER* cipher = ossl::BlowfishCbc();
    const std::string keyBytes = key.getKey();
    const std::string iv = key.getIv();
    const int ivSize = EVP_CIPHER_get_iv_length(cipher);
    // The size limits come from the 32-bit length field and from OpenSSL's int lengths; the margin
    // of 64 leaves room for length, digest and padding. The two-step key set-up matches
    // decryptMessage.
    if (ctx == nullptr || static_cast<int>(iv.size()) != ivSize || keyBytes.empty() ||
        message.size() > 0xffffffffu || message.size() > static_cast<std::size_t>(INT_MAX - 64) ||
        EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyBytes.size())) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(keyBytes.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), 1) != 1) {
        ossl::LastErrorText();
        KYT_THROW(AgentException, "error encrypting protocol message: cipher error");
    }
    const std::size_t room = message.size() + ivSize + 20;
    std::string result;
    // Message size plus 36, while the output is at most message size plus 32 (4 length, 20 digest,
    // up to 8 padding), so appending does not reallocate.
    result.reserve(room + ivSize);
    std::vector<unsigned char> scratch(room + ivSize);
    int outLen = 0;
    // Each call puts out whole blocks only and leaves the rest in the context. With a 10-byte
    // message the three calls give 0, 8 and 24 bytes, and the final call 8, together 40. The calls
    // must therefore keep the order length, message, digest.
    auto update = [&](const unsigned char* in, int inLen) {
        if (EVP_EncryptUpdate(ctx, scratch.data(), &outLen, in, inLen) != 1 || outLen < 0 ||
            static_cast<std::size_t>(outLen) > scratch.size()) {
            ossl::LastErrorText();
            KYT_THROW(AgentException, "error encrypting protocol message: cipher error");
        }
        result.append(reinterpret_cast<const char*>(scratch.data()), static_cast<std::size_t>(outLen));
    };
    // Big-endian like the key file's length, but 32 bits wide: 300 becomes 00 00 01 2C.
    const uint32_t n = static_cast<uint32_t>(message.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    update(len, 4);
    update(reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()));
    unsigned char digest[20];
    if (!ossl::Sha1(message.data(), message.size(), digest)) KYT_THROW(AgentException, "error computing SHA1 of buffer");
    update(digest, 20);
    // Padding is always added, 1 to 8 bytes: an 8-byte message makes 32 bytes of plaintext and 40
    // of output. Without this call the last block would be missing and decryption would fail.
    if (EVP_EncryptFinal_ex(ctx, scratch.data(), &outLen) != 1 || outLen < 0) {
        ossl::LastErrorText();
        KYT_THROW(AgentException, "error encrypting protocol message: cipher final error");
    }
    result.append(reinterpret_cast<const char*>(scratch.data()), static_cast<std::size_t>(outLen));
    return result;
}
