// Finding and loading the snapshot driver's kernel module: the module file that fits the
// running kernel is chosen by three naming schemes (MD5 of the kernel's version line, the
// kernel release after "-wmq-", a custom build), linked as <dir>/<module>.o and loaded with
// insmod once the directory and the file pass the check of a program root runs (root's,
// writable by no one else, along the whole path); the load is done when the control device
// opens. C-style results; messages go to standard output.
#pragma once

#include <string>

// The host files and programs the loader uses; tests point them at fakes.
struct ModuleLoaderHost {
    std::string procVersion = "/proc/version";
    std::string insmod = "/sbin/insmod";
    unsigned waitTries = 10001;  // opens of the control device after the load
    unsigned waitMillis = 5;     // pause before each of them
};
ModuleLoaderHost& LoaderHost();

constexpr const char* KytModuleDirectory = "/lib/modules/dravik";
constexpr const char* KytModuleName = "qvldriver";
constexpr int ModuleNameBufferSize = 4096;

int findMD5Module(const char* dir, char* name, int size, const char* module);
int findWMQModule(const char* dir, char* name, int size, const char* module);
int findCustomModule(const char* dir, char* name, int size, const char* module);
int loadModule(const char* dir, char* file, int force, const char* module);
int mkSymLink(const char* dir, const char* file, const char* module);
int fileExists(const char* path);
int getProcVersion(char* line, unsigned size);
int getProcVersionMD5(char* text, unsigned long size);
int isProcVersion24();

// The kernel release token: the first word after "Linux version " at the start of the line.
// False when the line does not start so.
bool kernelReleaseToken(const std::string& versionLine, std::string& token);
