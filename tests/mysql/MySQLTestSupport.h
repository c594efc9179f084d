// Helpers of the MySQL support tests: every log line captured (debug lines on), environment
// variables set for a scope, executable scripts standing in for programs, threads joined also
// when a test fails, and a switch that makes the agent's shutdown check throw.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <boost/filesystem/operations.hpp>

#include "common/Exceptions.h"
#include "logging/LogStreams.h"
#include "pipeline/AsyncBackup.h"
#include "tests/support/TestSupport.h"

namespace kyt { namespace test {

struct AllLines : ILogTarget {
    boost::mutex mutex;
    std::vector<std::string> lines;
    void Sync(const std::string& text, LogSeverity) override {
        boost::mutex::scoped_lock lock(mutex);
        lines.push_back(text);
    }
    std::vector<std::string> Lines() {
        boost::mutex::scoped_lock lock(mutex);
        return lines;
    }
    void Clear() {
        boost::mutex::scoped_lock lock(mutex);
        lines.clear();
    }
    bool Has(const std::string& part) {
        for (const auto& l : Lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string Joined() {
        std::string all;
        for (const auto& l : Lines()) all += l;
        return all;
    }
};

// Every line of the four streams, from the first call on; debug lines are formed.
inline AllLines& CapturedLines() {
    static AllLines* target = [] {
        auto* t = new AllLines;
        for (multitarget_logstream* s : {&loginfoXXX, &logwarnXXX, &logerrorXXX, &logdebugXXX}) s->add_target(t);
        return t;
    }();
    g_IsInDebugMode = true;
    return *target;
}

class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name.c_str())) m_old = old, m_had = true;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// Writes an executable shell script.
inline void WriteScript(const fs::path& path, const std::string& body) {
    WriteFile(path, "#!/bin/bash\n" + body);
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

// Runs a function on a thread of its own. Join waits for it; when the object goes with the
// thread still running (a failed assertion left the scope), `unblock` ends first what the
// function may be waiting for, then the thread is joined.
class Background {
public:
    Background(std::function<void()> run, std::function<void()> unblock)
        : m_unblock(std::move(unblock)), m_thread(std::move(run)) {}
    ~Background() {
        if (!m_thread.joinable()) return;
        if (m_unblock) m_unblock();
        m_thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::function<void()> m_unblock;
    std::thread m_thread;
};

// While set, the agent's shutdown check throws ShutdownException.
inline std::atomic<bool>& ShuttingDown() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline void InstallShutdownSwitch() {
    async_backup::pfn_check_shutdown = [] {
        if (ShuttingDown().load()) throw ShutdownException();
    };
}

}}  // namespace kyt::test
