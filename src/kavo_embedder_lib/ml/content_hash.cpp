/*
 * Computes XXH64 over bytes that arrive in pieces of any size, and on top of that hashes memory,
 * open descriptors and files. Full 32-byte stripes go into four lanes as they come, while an
 * incomplete one waits in the object for the next piece. The digest then folds lanes, total length
 * and waiting bytes together, so the result does not depend on how the input was cut.
 */
#include "kavo_embedder_lib/ml/content_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/os/unique_fd.hpp"
#include "common/os_error.hpp"

namespace kavo::ml {

namespace {

constexpr std::uint64_t P1 = 0x9e3779b185ebca87ULL;
constexpr std::uint64_t P2 = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t P3 = 0x165667b19e3779f9ULL;
constexpr std::uint64_t P4 = 0x85ebca77c2b2ae63ULL;
constexpr std::uint64_t P5 = 0x27d4eb2f165667c5ULL;
// A multiple of the 32-byte stripe, small enough to stay in the CPU's cache
// between the read and the hash.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t stripe_round(std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = rotl(acc, 31);
    return acc * P1;
}

std::uint64_t merge(std::uint64_t acc, std::uint64_t lane) {
    acc ^= stripe_round(0, lane);
    return acc * P1 + P4;
}

// Copying with memcpy lets p have any alignment, which matters because callers may pass pieces
// that start anywhere.
std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian, as the hash is defined
}

std::uint32_t read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Between calls fewer than 32 bytes are pending. With 20 pending and 50 new bytes, 12 complete the
// stripe, the loop takes 32 more and 6 are left pending.
void Xxh64::update(const unsigned char* p, std::size_t n) {
    length_ += n;
    if (pending_size_ > 0) {
        const std::size_t take = std::min(32 - pending_size_, n);
        std::memcpy(pending_ + pending_size_, p, take);
        pending_size_ += take;
        p += take;
        n -= take;
        // The input is used up here. Going on would reset the pending size to zero below and lose
        // the bytes just stored.
        if (pending_size_ < 32) return;
        for (int l = 0; l < 4; ++l) lane_[l] = stripe_round(lane_[l], read64(pending_ + 8 * l));
        pending_size_ = 0;
    }
    std::uint64_t v0 = lane_[0], v1 = lane_[1], v2 = lane_[2], v3 = lane_[3];
    for (; n >= 32; p += 32, n -= 32) {
        v0 = stripe_round(v0, read64(p));
        v1 = stripe_round(v1, read64(p + 8));
        v2 = stripe_round(v2, read64(p + 16));
        v3 = stripe_round(v3, read64(p + 24));
    }
    lane_[0] = v0, lane_[1] = v1, lane_[2] = v2, lane_[3] = v3;
    std::memcpy(pending_, p, n);
    pending_size_ = n;
}

// Works on copies and leaves the state as it is, so more data may be added after a digest.
std::uint64_t Xxh64::digest() const {
    std::uint64_t h;
    // The total length decides, not the pending size: from 32 bytes on, the lanes have taken in at
    // least one stripe.
    if (length_ >= 32) {
        h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
        for (std::uint64_t l : lane_) h = merge(h, l);
    } else {
        h = lane_[2] + P5;  // the seed plus P5
    }
    h += length_;
    const unsigned char* p = pending_;
    std::size_t n = pending_size_;
    // Up to 31 bytes remain: 15 of them are taken as one group of 8, one of 4 and three single
    // bytes.
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ stripe_round(0, read64(p)), 27) * P1 + P4;
    if (n >= 4) {
        h = rotl(h ^ (static_cast<std::uint64_t>(read32(p)) * P1), 23) * P2 + P3;
        p += 4;
        n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotl(h ^ (*p * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

std::uint64_t xxh64(const void* p, std::size_t n) {
    Xxh64 h;
    h.update(static_cast<const unsigned char*>(p), n);
    return h.digest();
}

// Reads at explicit offsets, so the descriptor's own position neither matters nor moves. The byte
// count is written only on success.
kavo::Result<std::uint64_t> hash_fd(int fd, const std::string& name, std::uint64_t* bytes_read) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[BLOCK]);
    if (!buf) return kavo::fail(fmt::format("Cannot read {}: out of memory", name));
    Xxh64 h;
    std::uint64_t total = 0;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.get(), BLOCK, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kavo::fail(fmt::format("Cannot read {}: {}", name, kavo::os_error_text(errno)));
        // Only a read of zero bytes ends the file; a short read just advances the offset by what
        // it returned.
        if (n == 0) break;
        h.update(buf.get(), static_cast<std::size_t>(n));
        at += n;
        total += static_cast<std::uint64_t>(n);
    }
    if (bytes_read) *bytes_read = total;
    return h.digest();
}

kavo::Result<std::uint64_t> hash_file(const std::string& path) {
    const kavo::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return kavo::fail(fmt::format("Cannot open {}: {}", path, kavo::os_error_text(errno)));
    return hash_fd(fd.get(), path);
}

}  // namespace kavo::ml
