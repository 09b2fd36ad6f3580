#pragma once
// Content hashes of the model files and of the model cache's own files.
//
// XXH64 (seed 0): a fast non-cryptographic hash, enough to tell damaged or
// replaced bytes from the ones an entry was written with. It is computed
// over 32-byte stripes in four independent lanes, so reading the file, not
// hashing it, is what a check costs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace kavo::ml {

class Xxh64 {
public:
    void update(const unsigned char* p, std::size_t n);
    std::uint64_t digest() const;

private:
    std::uint64_t lane_[4] = {0x60ea27eeadc0b5d6ULL, 0xc2b2ae3d27d4eb4fULL, 0, 0x61c8864e7a143579ULL};
    unsigned char pending_[32] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t length_ = 0;
};

// The hash of the n bytes at p.
std::uint64_t xxh64(const void* p, std::size_t n);

// The hash of everything an open descriptor reads from its start on, read in
// large blocks. bytes_read, when given, gets how many bytes that was.
kavo::Result<std::uint64_t> hash_fd(int fd, const std::string& name, std::uint64_t* bytes_read = nullptr);

// The hash of a file's content.
kavo::Result<std::uint64_t> hash_file(const std::string& path);

}  // namespace kavo::ml
