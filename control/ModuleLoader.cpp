#include "control/ModuleLoader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/RunProgram.h"
#include "engine/QvlDriver.h"
#include "logging/LogStreams.h"
#include "common/TrustedProgram.h"

ModuleLoaderHost& LoaderHost() {
    static ModuleLoaderHost host;
    return host;
}

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void sayf(const char* format, const char* arg) {
    std::printf(format, arg);
    std::fflush(stdout);
}

// Copies `text` into `name` of `size` bytes, zero-filled; false when it does not fit.
bool copyName(const std::string& text, char* name, int size) {
    if (text.size() >= static_cast<size_t>(size)) {
        say("Programming error: size of name buffer to small.");
        return false;
    }
    std::memset(name, 0, static_cast<size_t>(size));
    std::memcpy(name, text.data(), text.size());
    return true;
}

// The sorted entry names of a directory; false when it cannot be opened.
bool listDirectory(const char* dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir);
    if (!d) {
        sayf("Could not open module directory '%s'.\n", dir);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// The first of the sorted candidates is taken; the choice is logged.
int choose(const char* scheme, const std::vector<std::string>& candidates, char* name, int size) {
    if (candidates.empty()) return -1;
    if (candidates.size() > 1) {
        std::string all;
        for (const auto& c : candidates) all += " " + c;
        LOG_INFO << "Several driver module files fit the " << scheme << " scheme:" << all;
    }
    if (!copyName(candidates.front(), name, size)) return 1;
    LOG_INFO << "Chose driver module file " << candidates.front() << " (" << scheme << " scheme)";
    return 0;
}

}  // namespace

int fileExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? 1 : 0;
}

int getProcVersion(char* line, unsigned size) {
    const char* path = LoaderHost().procVersion.c_str();
    if (!line || size < 2) {
        say("Programming error: name was null, or size was 0");
        return 1;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        say("Could not access '/proc/version'. Try mounting '/proc'.");
        return 1;
    }
    FILE* f = std::fopen(path, "r");
    if (!f) {
        say("Could not open '/proc/version' for read.");
        return 1;
    }
    if (!std::fgets(line, static_cast<int>(std::min<unsigned>(size, 1u << 30)), f)) {
        std::fclose(f);
        say("Could not read line from '/proc/version'.");
        return 1;
    }
    const size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    std::fclose(f);
    return 0;
}

int getProcVersionMD5(char* text, unsigned long size) {
    if (!text || size < 33) {
        say("Programming error: size of name buffer to small.");
        return 1;
    }
    std::vector<char> line(ModuleNameBufferSize, '\0');
    if (getProcVersion(line.data(), ModuleNameBufferSize) != 0) return 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(line.data(), std::strlen(line.data()), digest, &digestLength, EVP_md5(), nullptr) != 1 ||
        digestLength != 16)
        return 1;
    for (unsigned i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    text[32] = '\0';
    return 0;
}

bool kernelReleaseToken(const std::string& versionLine, std::string& token) {
    static const std::string lead = "Linux version";
    if (versionLine.compare(0, lead.size(), lead) != 0) return false;
    size_t p = lead.size();
    if (p >= versionLine.size() || !std::isspace(static_cast<unsigned char>(versionLine[p]))) return false;
    while (p < versionLine.size() && std::isspace(static_cast<unsigned char>(versionLine[p]))) ++p;
    size_t e = p;
    while (e < versionLine.size() && !std::isspace(static_cast<unsigned char>(versionLine[e]))) ++e;
    if (e == p) return false;
    token = versionLine.substr(p, e - p);
    return true;
}

namespace {
// The release token of the running kernel, with the messages of a failure.
bool runningRelease(std::string& token) {
    std::vector<char> line(ModuleNameBufferSize, '\0');
    if (getProcVersion(line.data(), ModuleNameBufferSize) != 0) {
        say("Could not get kernel version.");
        return false;
    }
    if (!kernelReleaseToken(line.data(), token)) {
        say("Could not find linux version in '/proc/version'.");
        say("Could not get kernel version.");
        return false;
    }
    return true;
}
}  // namespace

int isProcVersion24() {
    std::string token;
    if (!runningRelease(token)) return 0;
    return token.compare(0, 3, "2.4") == 0 ? 1 : 0;
}

int findMD5Module(const char* dir, char* name, int size, const char* module) {
    char md5[33];
    if (getProcVersionMD5(md5, sizeof md5) != 0) {
        say("Could not get md5sum of kernel version");
        return 1;
    }
    if (size < 1 || !name || !module) {
        say("Programming error: name was null, or size was 0");
        return 1;
    }
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) return 1;
    std::vector<std::string> candidates;
    for (const auto& n : names) {
        if (n.find(module) == std::string::npos) continue;
        const size_t at = n.find(md5);
        if (at == std::string::npos || at == 0 || n[at - 1] != '-') continue;
        if (at + 32 >= n.size() || n[at + 32] != '.') continue;
        candidates.push_back(n);
    }
    return choose("MD5", candidates, name, size);
}

int findWMQModule(const char* dir, char* name, int size, const char* module) {
    if (size < 1 || !name || !module) {
        say("Programming error: name was null, or size was 0");
        return 1;
    }
    std::string release;
    if (!runningRelease(release)) return 1;
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) return 1;
    const std::string prefix = std::string(module) + "-wmq-";
    std::vector<std::string> candidates;
    for (const auto& n : names) {
        const size_t at = n.find(prefix);
        if (at == std::string::npos) continue;
        // Exactly the release, then the file's extension: 2.6.18-194.el5 never takes a
        // module built for 2.6.18-194.el5xen.
        const std::string rest = n.substr(at + prefix.size());
        if (rest == release + ".ko" || rest == release + ".o") candidates.push_back(n);
    }
    return choose("WMQ", candidates, name, size);
}

int findCustomModule(const char* dir, char* name, int size, const char* module) {
    if (!dir) {
        say("Programming error: dir was null");
        return 1;
    }
    if (size < 1 || !name || !module) {
        say("Programming error: name was null, or size was 0");
        return 1;
    }
    const std::string ko = std::string(module) + "-custom.ko";
    const std::string o = std::string(module) + "-custom.o";
    const std::string base = std::string(dir) + "/";
    if (base.size() + std::max(ko.size(), o.size()) >= static_cast<size_t>(ModuleNameBufferSize)) {
        say("Programming error: custom path too long.");
        return 1;
    }
    std::string found;
    if (fileExists((base + ko).c_str())) found = ko;
    if (fileExists((base + o).c_str())) found = o;  // the .o file wins when both exist
    if (found.empty()) return -1;
    if (!copyName(found, name, size)) return 1;
    LOG_INFO << "Chose driver module file " << found << " (custom scheme)";
    return 0;
}

int mkSymLink(const char* dir, const char* file, const char* module) {
    const std::string target = std::string(dir) + "/" + file;
    const std::string link = std::string(dir) + "/" + module + ".o";
    if (target.size() >= static_cast<size_t>(ModuleNameBufferSize) ||
        link.size() >= static_cast<size_t>(ModuleNameBufferSize)) {
        sayf("Could not create %s symbolic link.\n", module);
        return 1;
    }
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        sayf("Could not create %s symbolic link.\n", module);
        return 1;
    }
    return 0;
}

int loadModule(const char* dir, char* fileName, int force, const char* module) {
    // Root loads what lies there into the kernel: no other user may have put it there.
    const std::string file = std::string(dir) + "/" + fileName;
    try {
        larkspan::common::CheckTrustedDirectory(dir, "Refusing to use the module directory " + std::string(dir));
        larkspan::common::CheckTrustedFile(file, "Refusing to load the driver module " + file);
    } catch (const std::exception& e) {
        say(e.what());
        LOG_ERROR << e.what();
        return 1;
    }
    if (mkSymLink(dir, fileName, module) != 0) return 1;
    std::vector<std::string> argv{LoaderHost().insmod};
    if (force) argv.push_back("--force");
    argv.push_back(std::string(dir) + "/" + module + ".o");
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    std::string output;
    int status = 0;
    if (runProgram(argv, output, status) != 0) {
        sayf("insmod: %s\n", command.c_str());
        return 1;
    }
    std::fputs(output.c_str(), stdout);
    std::fflush(stdout);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        sayf("Failed to run /sbin/insmod %s.\n", dir);
        say("Please make sure that /sbin/insmod is installed");
        return 2;
    }
    for (unsigned i = 0; i < LoaderHost().waitTries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LoaderHost().waitMillis));
        if (qvl::Driver().Open()) return 0;
    }
    say("ERROR: Timed out waiting for driver to load");
    return 2;
}
