// The loaded component, found in /proc/self/maps and hashed with OpenSSL.
#include "checksum.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace transport_test {

namespace {

// Hashes a file in 64 KiB chunks for loadedComponent, which stops at the first matching mapping;
// if the file cannot be opened the digest is empty, and that result ends in the space.
std::string sha256Of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    char chunk[1 << 16];
    // A short final read fails but still delivers bytes, so gcount admits them; the next read
    // delivers none and ends the loop.
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(file.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    // Two digits and the terminator: byte 10 gives "0a".
    char digits[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", digest[i]);
        hex += digits;
    }
    return hex;
}

}  // namespace

std::string loadedComponent() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.find("libvrel_iface_pelto.so") == std::string::npos) continue;
        // Taking everything from the first slash keeps paths containing spaces whole.
        const std::string path = line.substr(slash);
        return path + " " + sha256Of(path);
    }
    return {};
}

}  // namespace transport_test
