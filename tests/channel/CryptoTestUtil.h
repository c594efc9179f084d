// Helpers for the channel's crypto tests: keys, raw RSA with PKCS#1 v1.5, SHA-1, hex.
#pragma once

#include <functional>
#include <string>

#include "channel/OpenSslUtil.h"

namespace ctest {

RsaKeyPtr GenerateKey(unsigned bits);
RsaKeyPtr PublicOnly(const RsaKeyPtr& key);
// A public key with an arbitrary modulus (big-endian bytes) and exponent 65537.
RsaKeyPtr PublicKeyFromModulus(const std::string& modulus);
std::string RawRsaEncrypt(const RsaKeyPtr& key, const std::string& plain);
std::string RawRsaDecrypt(const RsaKeyPtr& key, const std::string& sealed);
std::string Sha1(const std::string& data);
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
// The exception text of fn(), or "" when it throws nothing.
std::string ErrorText(const std::function<void()>& fn);
bool StartsWith(const std::string& text, const std::string& prefix);

}  // namespace ctest
