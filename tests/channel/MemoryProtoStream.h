// A CachingProtoStream over memory: frames sent are appended to `sent`, reads consume `input`.
#pragma once

#include <stdexcept>
#include <string>

#include "common/CachingProtoStream.h"

// Stands in for a connection in tests: a test feeds input and inspects what was sent, with no
// socket involved. Reads advance through the input without removing it, so more can be fed at any
// time.
class MemoryProtoStream : public CachingProtoStream {
public:
    explicit MemoryProtoStream(bool locked = false) : CachingProtoStream(locked) {}

    bool IsOpen() const override { return true; }
    void SendRawBytes(const unsigned char* data, unsigned long length) override {
        sent.append(reinterpret_cast<const char*>(data), length);
        ++sendCalls;
    }
    void RecvRawBytes(unsigned char* data, unsigned long length) override {
        // Checked before copying, so a read that fails consumes nothing and leaves the position
        // where it was.
        if (input.size() - pos < length) throw std::runtime_error("end of input");
        input.copy(reinterpret_cast<char*>(data), length, pos);
        pos += length;
    }
    std::string GetRemoteAddr() const override { return "memory"; }

    void Feed(const std::string& bytes) { input += bytes; }
    static std::string Frame(const std::string& payload) {
        const uint32_t n = static_cast<uint32_t>(payload.size());
        // The length goes first, high byte first: a 5-byte payload is preceded by 00 00 00 05.
        std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        return f + payload;
    }

    std::string sent;
    int sendCalls = 0;
    std::string input;
    std::size_t pos = 0;
};
