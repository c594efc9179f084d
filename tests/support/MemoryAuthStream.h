// Test helper: an authenticated message stream over memory. Frames sent are kept and can be
// parsed back; reading always fails. Header-only; tests that use it link kyt_channel.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "channel/AuthenticatedSocketStream.h"

namespace kyt { namespace test {

class MemoryAuthStream : public AuthenticatedSocketStream {
public:
    MemoryAuthStream() : AuthenticatedSocketStream(false) {}
    bool IsOpen() const override { return true; }
    void SendRawBytes(const unsigned char* data, unsigned long length) override {
        BeforeWrite();
        sent.append(reinterpret_cast<const char*>(data), length);
    }
    void RecvRawBytes(unsigned char*, unsigned long) override { throw std::runtime_error("no input"); }
    std::string GetRemoteAddr() const override { return "127.0.0.1"; }

    // The frames sent so far, parsed.
    std::vector<net::MasterMessage> Frames() const {
        std::vector<net::MasterMessage> out;
        for (std::size_t pos = 0; pos + 4 <= sent.size();) {
            const uint32_t n = (uint32_t(uint8_t(sent[pos])) << 24) | (uint32_t(uint8_t(sent[pos + 1])) << 16) |
                               (uint32_t(uint8_t(sent[pos + 2])) << 8) | uint8_t(sent[pos + 3]);
            net::MasterMessage m;
            EXPECT_TRUE(m.ParseFromString(sent.substr(pos + 4, n)));
            out.push_back(m);
            pos += 4 + n;
        }
        return out;
    }

    std::string sent;

protected:
    // Called before every write; a subclass may check state or throw.
    virtual void BeforeWrite() {}
};

}}  // namespace kyt::test
