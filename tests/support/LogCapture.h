// Test helper: captures the process's warning and error log lines (attached once, for the
// whole test run). Header-only; tests that use it link kyt_logging.
#pragma once

#include <string>
#include <vector>

#include "logging/LogStreams.h"

namespace kyt { namespace test {

struct CapturedLog : ILogTarget {
    std::vector<std::string> lines;
    void Sync(const std::string& text, LogSeverity) override { lines.push_back(text); }
    bool Has(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

inline CapturedLog& WarningAndErrorLines() {
    static CapturedLog* target = [] {
        auto* t = new CapturedLog;
        logwarnXXX.add_target(t);
        logerrorXXX.add_target(t);
        return t;
    }();
    return *target;
}

}}  // namespace kyt::test
