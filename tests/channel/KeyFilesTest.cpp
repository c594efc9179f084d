// The agent's key files: first creation, reuse by a later process, replacement of damaged
// files, refusal to replace unreadable ones, and the process-wide cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "channel/Encryption.h"
#include "common/FileUtil.h"
#include "tests/channel/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace ctest;
namespace fs = boost::filesystem;
using kyt::test::ReadFile;
using kyt::test::Run;
using kyt::test::RunOk;
using kyt::test::RunResult;
using kyt::test::TempDir;
using kyt::test::WriteFile;

namespace {

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

mode_t ModeOf(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Builds a traditional PEM RSA key whose private exponent is off by two: it parses but fails the key check.
const char* kInconsistentKeyPy = R"PY(
import base64
from cryptography.hazmat.primitives.asymmetric import rsa
k = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
def dlen(n):
    if n < 128: return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b
def dint(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, 'big')
    return b'\x02' + dlen(len(b)) + b
pn = k.public_numbers
body = b''.join(dint(x) for x in [0, pn.n, pn.e, k.d + 2, k.p, k.q, k.dmp1, k.dmq1, k.iqmp])
der = b'\x30' + dlen(len(body)) + body
b64 = base64.b64encode(der).decode()
print('-----BEGIN RSA PRIVATE KEY-----')
for i in range(0, len(b64), 64): print(b64[i:i+64])
print('-----END RSA PRIVATE KEY-----')
)PY";

class KeyFilesTest : public ::testing::Test {
protected:
    KeyFilesTest() : conf_(tmp_ / "conf"), priv_(conf_ / "agent-rsa.key"), pub_(conf_ / "agent-rsa_public.key"),
                     backup_(conf_ / "agent-backup.key") {}

    static fs::path Tool() { return kyt::test::BuildDir() / "tests" / "channel" / "kyt_keyfile_tool"; }

    RunResult Load(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(tool_.string());
        argv.push_back(priv_.string());
        argv.push_back(pub_.string());
        argv.push_back(backup_.string());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return kyt::test::Run(argv);
    }
    // The RESULT line of a successful load.
    std::string LoadOk(const std::vector<std::string>& extra = {}) {
        RunResult r = Load(extra);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return Result(r.out);
    }
    static std::string Result(const std::string& out) {
        const std::size_t pos = out.find("RESULT ");
        return pos == std::string::npos ? std::string() : out.substr(pos, out.find('\n', pos) - pos);
    }
    std::vector<std::string> ConfEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(conf_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir tmp_;
    fs::path conf_, priv_, pub_, backup_;
    fs::path tool_ = Tool();
};

TEST_F(KeyFilesTest, FirstLoadMakesTheThreeFilesInTheirFormats) {
    RunResult r = Load({"--debug"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::size_t warnPair = r.out.find("LOG WARN generating new RSA private key!");
    const std::size_t warnKey = r.out.find("LOG WARN generating new encryption key!");
    ASSERT_NE(std::string::npos, warnPair) << r.out;
    ASSERT_NE(std::string::npos, warnKey) << r.out;
    EXPECT_LT(warnPair, warnKey);
    EXPECT_EQ(3, CountOf(r.out, "LOG DEBUG using RSA private key from: " + priv_.string())) << r.out;

    EXPECT_EQ((std::vector<std::string>{"agent-backup.key", "agent-rsa.key", "agent-rsa_public.key"}), ConfEntries());
    const std::string privText = ReadFile(priv_);
    const std::string pubText = ReadFile(pub_);
    EXPECT_EQ(0u, privText.find("-----BEGIN PRIVATE KEY-----\n")) << privText;
    EXPECT_EQ(0u, pubText.find("-----BEGIN PUBLIC KEY-----\n")) << pubText;
    EXPECT_EQ(0400u, ModeOf(priv_));
    EXPECT_EQ(0400u, ModeOf(backup_));

    // The openssl command line agrees: a valid 1024-bit key whose public half is the public file.
    EXPECT_NE(std::string::npos, RunOk({"openssl", "rsa", "-in", priv_.string(), "-check", "-noout"}).find("RSA key ok"));
    EXPECT_NE(std::string::npos, RunOk({"openssl", "rsa", "-in", priv_.string(), "-text", "-noout"}).find("1024 bit"));
    EXPECT_EQ(pubText, RunOk({"openssl", "pkey", "-in", priv_.string(), "-pubout"}));
    EXPECT_NE(std::string::npos, RunOk({"openssl", "rsa", "-pubin", "-in", pub_.string(), "-text", "-noout"})
                                     .find("Exponent: 65537"));

    // The backup-key file: magic, length 128, then a record sealed to the agent's key.
    const std::string backup = ReadFile(backup_);
    ASSERT_EQ(134u, backup.size());
    EXPECT_EQ(std::string("\xe5\xee\xe3\xe6\x00\x80", 6), backup.substr(0, 6));
    WriteFile(tmp_ / "sealed", backup.substr(6));
    const std::string plain = RunOk({"openssl", "pkeyutl", "-decrypt", "-inkey", priv_.string(), "-pkeyopt",
                                     "rsa_padding_mode:pkcs1", "-in", (tmp_ / "sealed").string()});
    ASSERT_EQ(50u, plain.size());
    EXPECT_EQ(std::string("\x00\x01\x00\x10", 4), plain.substr(0, 4));
    EXPECT_EQ(std::string("\x00\x08", 2), plain.substr(20, 2));
    EXPECT_EQ(Sha1(plain.substr(0, 30)), plain.substr(30));
    const std::string result = Result(r.out);
    EXPECT_NE(std::string::npos, result.find("key=" + Hex(plain.substr(4, 16)))) << result;
    EXPECT_NE(std::string::npos, result.find("iv=" + Hex(plain.substr(22, 8)))) << result;
    EXPECT_NE(std::string::npos, result.find("pub=" + Hex(Sha1(pubText))));
}

TEST_F(KeyFilesTest, ASecondProcessLoadsTheSameKeysAndTouchesNothing) {
    const std::string first = LoadOk();
    const std::string privText = ReadFile(priv_), pubText = ReadFile(pub_), backup = ReadFile(backup_);
    struct stat before;
    ASSERT_EQ(0, ::stat(priv_.c_str(), &before));
    RunResult r = Load();
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(first, Result(r.out));
    EXPECT_EQ(std::string::npos, r.out.find("LOG WARN")) << r.out;
    EXPECT_EQ(privText, ReadFile(priv_));
    EXPECT_EQ(pubText, ReadFile(pub_));
    EXPECT_EQ(backup, ReadFile(backup_));
    struct stat after;
    ASSERT_EQ(0, ::stat(priv_.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(KeyFilesTest, ADamagedPrivateKeyReplacesAllThreeFiles) {
    const std::string inconsistent = RunOk({"/usr/bin/python3", "-c", kInconsistentKeyPy});
    RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-aes128", "-pass",
           "pass:secret", "-out", (tmp_ / "encrypted.pem").string()});
    RunOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           (tmp_ / "ec.pem").string()});
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"garbage", "this is not a key\n"},
        {"empty", ""},
        {"fails the key check", inconsistent},
        {"needs a pass phrase", ReadFile(tmp_ / "encrypted.pem")},
        {"not RSA", ReadFile(tmp_ / "ec.pem")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(conf_);
        const std::string first = LoadOk();
        const std::string pubText = ReadFile(pub_), backup = ReadFile(backup_);
        fs::remove(priv_);
        WriteFile(priv_, c.content);
        RunResult r = Load();
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("LOG WARN generating new RSA private key!")) << r.out;
        EXPECT_NE(first, Result(r.out));
        EXPECT_NE(pubText, ReadFile(pub_));
        EXPECT_NE(backup, ReadFile(backup_));
        EXPECT_EQ(0u, ReadFile(priv_).find("-----BEGIN PRIVATE KEY-----"));
        EXPECT_EQ(3u, ConfEntries().size());
        EXPECT_EQ(Result(r.out), LoadOk());  // and the new set is stable
    }
}

TEST_F(KeyFilesTest, ADamagedBackupKeyFileIsReplacedAlone) {
    const std::string first = LoadOk();
    const std::string privText = ReadFile(priv_), pubText = ReadFile(pub_), good = ReadFile(backup_);

    // A record sealed to another key, framed correctly.
    RsaKeyPtr other = GenerateKey(1024);
    const std::string foreign = good.substr(0, 6) + KeyMsg(1, 128).encrypt(PublicOnly(other));
    struct Case {
        const char* name;
        bool present;
        std::string content;
    } cases[] = {
        {"missing", false, ""},
        {"wrong magic", true, "\xe5\xee\xe3\xe7" + good.substr(4)},
        {"cut short", true, good.substr(0, 100)},
        {"header only", true, good.substr(0, 5)},
        {"length 0", true, std::string("\xe5\xee\xe3\xe6\x00\x00", 6)},
        {"sealed to another key", true, foreign},
        {"damaged record", true, good.substr(0, 70) + char(good[70] ^ 1) + good.substr(71)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(backup_);
        if (c.present) WriteFile(backup_, c.content);
        RunResult r = Load();
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("generating new RSA private key!"));
        EXPECT_NE(std::string::npos, r.out.find("generating new encryption key!")) << r.out;
        const std::string now = ReadFile(backup_);
        EXPECT_EQ(134u, now.size());
        EXPECT_NE(good, now);
        EXPECT_EQ(0400u, ModeOf(backup_));
        EXPECT_EQ(privText, ReadFile(priv_));
        EXPECT_EQ(pubText, ReadFile(pub_));
        EXPECT_EQ(3u, ConfEntries().size());
        EXPECT_EQ(Result(r.out), LoadOk());
    }

    // Bytes after the record are ignored; the file is kept.
    const std::string current = ReadFile(backup_);
    const std::string loaded = LoadOk();
    fs::remove(backup_);
    WriteFile(backup_, current + "trailing bytes");
    RunResult r = Load();
    EXPECT_EQ(loaded, Result(r.out));
    EXPECT_EQ(std::string::npos, r.out.find("LOG WARN")) << r.out;
    EXPECT_EQ(current + "trailing bytes", ReadFile(backup_));
}

TEST_F(KeyFilesTest, AMissingOrForeignPublicKeyIsWrittenFromThePrivateKey) {
    const std::string first = LoadOk();
    const std::string pubText = ReadFile(pub_), backup = ReadFile(backup_), privText = ReadFile(priv_);
    fs::remove(pub_);
    RunResult r = Load();
    EXPECT_EQ(first, Result(r.out));
    EXPECT_NE(std::string::npos, r.out.find("LOG WARN RSA public key file")) << r.out;
    EXPECT_EQ(pubText, ReadFile(pub_));
    EXPECT_EQ(backup, ReadFile(backup_));
    EXPECT_EQ(privText, ReadFile(priv_));

    RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
           (tmp_ / "other.pem").string()});
    WriteFile(pub_, RunOk({"openssl", "pkey", "-in", (tmp_ / "other.pem").string(), "-pubout"}));
    ::chmod(pub_.c_str(), 0640);
    EXPECT_EQ(first, Result(Load().out));
    EXPECT_EQ(pubText, ReadFile(pub_));
    EXPECT_EQ(0640u, ModeOf(pub_));  // a rewritten file keeps its mode
}

TEST_F(KeyFilesTest, UnreadableFilesAreAnErrorAndAreNotReplaced) {
    KYT_REQUIRE_ROOT();
    // The unprivileged user must reach the files; the directory is writable for it, so a
    // wrongful replacement would succeed and show.
    fs::permissions(tmp_.path(), fs::perms(0755));
    const std::string first = LoadOk();
    // The directory is the unprivileged user's own: the key files are judged trustworthy for
    // it (as root's are for root), so only the permissions of the files stand in the way.
    ASSERT_EQ(0, ::chown(conf_.c_str(), 65534, 65534));
    fs::copy_file(tool_, tmp_ / "tool");
    fs::permissions(tmp_ / "tool", fs::perms(0755));
    tool_ = tmp_ / "tool";
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string privText = ReadFile(priv_), pubText = ReadFile(pub_), backup = ReadFile(backup_);

    // The private key file belongs to root, mode 0400.
    RunResult r = Load({}, asNobody);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("RESULT ERROR")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("LOG ERROR could not load the agent's key files")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Permission denied")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("generating new")) << r.out;

    // The key pair readable, the backup-key file not.
    ASSERT_EQ(0, ::chown(priv_.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chown(pub_.c_str(), 65534, 65534));
    r = Load({}, asNobody);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("error oepning session key file")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("generating new")) << r.out;

    EXPECT_EQ(privText, ReadFile(priv_));
    EXPECT_EQ(pubText, ReadFile(pub_));
    EXPECT_EQ(backup, ReadFile(backup_));
    EXPECT_EQ(3u, ConfEntries().size());  // no temporary files left behind
    for (const fs::path& p : {conf_, priv_, pub_}) ASSERT_EQ(0, ::chown(p.c_str(), 0, 0));
    EXPECT_EQ(first, LoadOk());
}

TEST_F(KeyFilesTest, KeyFilesOtherUsersCouldChangeAreRefusedNotReplaced) {
    KYT_REQUIRE_ROOT();
    const std::string first = LoadOk();
    const std::string privText = ReadFile(priv_), pubText = ReadFile(pub_), backup = ReadFile(backup_);
    struct Case {
        const char* what;
        fs::path path;
        std::function<int(const fs::path&)> spoil, mend;
        std::string named;  // the component the refusal names
    };
    auto owner = [](uid_t uid) { return [uid](const fs::path& p) { return ::chown(p.c_str(), uid, uid); }; };
    auto mode = [](mode_t m) { return [m](const fs::path& p) { return ::chmod(p.c_str(), m); }; };
    // A second name elsewhere (here beside the test's directory) would let the file change.
    const fs::path second = tmp_ / "second-name";
    auto link = [&](const fs::path& p) { return ::link(p.c_str(), second.c_str()); };
    auto unlink = [&](const fs::path&) { return ::unlink(second.c_str()); };
    const Case cases[] = {
        {"conf writable by others", conf_, mode(0777), mode(0700), conf_.string() + " "},
        {"conf writable by the group", conf_, mode(0770), mode(0700), conf_.string() + " "},
        {"conf another user's", conf_, owner(65534), owner(0), conf_.string() + " "},
        {"the private key another user's", priv_, owner(65534), owner(0), priv_.string() + " "},
        {"the public key writable by others", pub_, mode(0666), mode(0644), pub_.string() + " "},
        {"the backup key another user's", backup_, owner(65534), owner(0), backup_.string() + " "},
        {"the private key with a second name", priv_, link, unlink, priv_.string() + " has 2 links"},
        {"the public key with a second name", pub_, link, unlink, pub_.string() + " has 2 links"},
        {"the backup key with a second name", backup_, link, unlink, backup_.string() + " has 2 links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.spoil(c.path));
        RunResult r = Load();
        ASSERT_EQ(0, c.mend(c.path));
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("LOG ERROR could not load the agent's key files: refusing key file "))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.named)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("generating new")) << r.out;
        EXPECT_EQ(privText, ReadFile(priv_));
        EXPECT_EQ(pubText, ReadFile(pub_));
        EXPECT_EQ(backup, ReadFile(backup_));
    }
    EXPECT_EQ(first, LoadOk());
}

TEST_F(KeyFilesTest, ConcurrentFirstLoadsMakeOneSetAndShareIt) {
    RunResult r = Load({"--threads", "8"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("SAME\n")) << r.out;
    EXPECT_EQ(1, CountOf(r.out, "generating new RSA private key!"));
    EXPECT_EQ(1, CountOf(r.out, "generating new encryption key!"));
    EXPECT_EQ(Result(r.out), LoadOk());
}

TEST_F(KeyFilesTest, LaterLoadsInAProcessUseTheCacheNotTheFiles) {
    RunResult r = Load({"--twice-delete"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("SAME\n")) << r.out;
    EXPECT_FALSE(fs::exists(priv_));
}

// The single operations, in this process.
class KeyFileOpsTest : public ::testing::Test {
protected:
    KeyFileOpsTest() : enc_(tmp_ / "p", tmp_ / "q", tmp_ / "s", 128) {}
    TempDir tmp_;
    Encryption enc_;
};

TEST_F(KeyFileOpsTest, PrivateKeyFormsAndRefusals) {
    const fs::path trad = tmp_ / "trad.pem";
    RunOk({"openssl", "genrsa", "-traditional", "-out", trad.string(), "1024"});
    EXPECT_EQ(0u, ReadFile(trad).find("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_TRUE(enc_.readRSAPrivateKey(trad));

    EXPECT_EQ("error reading private key from BIO", ErrorText([&] { enc_.readRSAPrivateKey(tmp_ / "missing"); }));
    WriteFile(tmp_ / "inconsistent.pem", RunOk({"/usr/bin/python3", "-c", kInconsistentKeyPy}));
    EXPECT_EQ("RSA key invalid", ErrorText([&] { enc_.readRSAPrivateKey(tmp_ / "inconsistent.pem"); }));
    // A directory in place of the file is refused, not taken for a missing key.
    fs::create_directory(tmp_ / "dir");
    EXPECT_THROW(enc_.readRSAPrivateKey(tmp_ / "dir"), KeyFileAccessException);
}

TEST_F(KeyFileOpsTest, SessionKeyFileRoundTrip) {
    enc_.generateRSAKey(tmp_ / "k" / "priv", tmp_ / "k" / "pub");
    RsaKeyPtr key = enc_.readRSAPrivateKey(tmp_ / "k" / "priv");
    enc_.newSessionKeyFile(64, tmp_ / "k" / "priv", tmp_ / "k" / "backup");
    boost::shared_ptr<KeyMsg> record = enc_.readSessionKeyFile(*key, tmp_ / "k" / "backup");
    EXPECT_EQ(8, record->getKeySize());
    EXPECT_EQ(8, record->getIvSize());

    std::ostringstream out;
    enc_.createSessionKey(1, 128, out, key);
    ASSERT_EQ(130u, out.str().size());
    EXPECT_EQ(std::string("\x00\x80", 2), out.str().substr(0, 2));
    EXPECT_EQ(16, KeyMsg(*key, out.str().substr(2)).getKeySize());
    EXPECT_EQ("Unsupported key type", ErrorText([&] { enc_.createSessionKey(2, 128, out, key); }));

    const std::string missing = ErrorText([&] { enc_.readSessionKeyFile(*key, tmp_ / "k" / "none"); });
    EXPECT_TRUE(StartsWith(missing, "error oepning session key file (2): No such file or directory (readSessionKeyFile:"))
        << missing;
    WriteFile(tmp_ / "k" / "magic", std::string("\x01\x02\x03\x04\x00\x00", 6));
    EXPECT_EQ("Invalid magic number (1020304) expected (e5eee3e6)",
              ErrorText([&] { enc_.readSessionKeyFile(*key, tmp_ / "k" / "magic"); }));
    WriteFile(tmp_ / "k" / "short", std::string("\xe5\xee\xe3\xe6\x00\x80xyz", 9));
    EXPECT_TRUE(StartsWith(ErrorText([&] { enc_.readSessionKeyFile(*key, tmp_ / "k" / "short"); }),
                           "error reading session key file (readSessionKeyFile:"));
}

// A backup key is only taken as the cipher can use it: Blowfish with an 8-byte IV and a key of
// 4 to 16 bytes (what the agent makes). Anything else would be read or written past its end.
TEST_F(KeyFileOpsTest, SessionKeyFileRecordsTheCipherCannotUseAreRefused) {
    enc_.generateRSAKey(tmp_ / "k" / "priv", tmp_ / "k" / "pub");
    RsaKeyPtr key = enc_.readRSAPrivateKey(tmp_ / "k" / "priv");
    struct Case {
        uint16_t type;
        std::size_t keyBytes, ivBytes;
        bool usable;
    };
    const Case cases[] = {
        {1, 16, 8, true}, {1, 4, 8, true}, {1, 16, 4, false}, {1, 16, 0, false}, {1, 16, 7, false},
        {1, 16, 9, false}, {1, 0, 8, false}, {1, 3, 8, false}, {1, 17, 8, false}, {2, 16, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.keyBytes) + "/" + std::to_string(c.ivBytes));
        const std::string sealed = KeyMsg(c.type, std::string(c.keyBytes, 'k'), std::string(c.ivBytes, 'i')).encrypt(key);
        const std::string file = std::string("\xe5\xee\xe3\xe6", 4) + char(sealed.size() >> 8) +
                                 char(sealed.size() & 0xff) + sealed;
        WriteFile(tmp_ / "k" / "backup", file);
        const std::string error = ErrorText([&] { enc_.readSessionKeyFile(*key, tmp_ / "k" / "backup"); });
        if (c.usable)
            EXPECT_EQ("", error);
        else
            EXPECT_TRUE(StartsWith(error, "session key file holds an unusable key (type " + std::to_string(c.type) +
                                              ", " + std::to_string(c.keyBytes) + " key bytes, " +
                                              std::to_string(c.ivBytes) + " IV bytes)"))
                << error;
    }
}

}  // namespace
