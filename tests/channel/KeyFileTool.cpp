// Loads the agent's keys in a process of its own and prints what it got, for the tests.
// kyt_keyfile_tool PRIVATE PUBLIC BACKUP [--debug] [--twice-delete] [--threads N]
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <boost/filesystem/operations.hpp>
#include <openssl/x509.h>

#include "channel/Encryption.h"
#include "logging/LogStreams.h"
#include "tests/channel/CryptoTestUtil.h"

namespace {

class PrintTarget : public ILogTarget {
public:
    void Sync(const std::string& text, LogSeverity severity) override {
        static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::cout << "LOG " << names[severity] << " " << line << std::endl;
    }
};

std::string sha1Hex(const std::string& data) { return ctest::Hex(ctest::Sha1(data)); }

std::string publicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<const char*>(der), len > 0 ? len : 0);
    OPENSSL_free(der);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: kyt_keyfile_tool PRIVATE PUBLIC BACKUP [--debug] [--twice-delete] [--threads N]\n";
        return 2;
    }
    PrintTarget target;
    loginfoXXX.add_target(&target);
    logwarnXXX.add_target(&target);
    logerrorXXX.add_target(&target);
    logdebugXXX.add_target(&target);
    bool twiceDelete = false;
    int threads = 0;
    for (int i = 4; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--debug")) g_IsInDebugMode = true;
        if (!std::strcmp(argv[i], "--twice-delete")) twiceDelete = true;
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::stoi(argv[++i]);
    }
    Encryption enc(argv[1], argv[2], argv[3], 128);
    RsaKeyInfo info;
    try {
        if (threads > 0) {
            std::vector<RsaKeyInfo> infos(threads);
            std::vector<std::thread> pool;
            std::vector<std::string> errors(threads);
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    try {
                        Encryption(argv[1], argv[2], argv[3], 128).loadKeys(infos[t]);
                    } catch (const std::exception& e) {
                        errors[t] = e.what();
                    }
                });
            }
            for (auto& th : pool) th.join();
            bool same = true;
            for (int t = 0; t < threads; ++t) {
                if (!errors[t].empty()) throw std::runtime_error(errors[t]);
                same = same && infos[t].rsaKey == infos[0].rsaKey && infos[t].backupKey == infos[0].backupKey;
            }
            std::cout << (same ? "SAME" : "DIFFERENT") << std::endl;
            info = infos[0];
        } else {
            enc.loadKeys(info);
        }
        if (twiceDelete) {
            boost::filesystem::remove(argv[1]);
            boost::filesystem::remove(argv[2]);
            boost::filesystem::remove(argv[3]);
            RsaKeyInfo again;
            enc.loadKeys(again);
            const bool same = again.rsaKey == info.rsaKey && again.backupKey == info.backupKey &&
                              again.publicKeyPem == info.publicKeyPem;
            std::cout << (same ? "SAME" : "DIFFERENT") << std::endl;
        }
        std::cout << "RESULT OK pub=" << sha1Hex(info.publicKeyPem) << " rsa=" << sha1Hex(publicDer(info.rsaKey.get()))
                  << " key=" << ctest::Hex(info.backupKey->getKey()) << " iv=" << ctest::Hex(info.backupKey->getIv()) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "RESULT ERROR " << e.what() << std::endl;
        return 1;
    }
}
