// The cache's content hash is XXH64 (seed 0): known values, and the same value
// whatever the pieces it is fed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavo_embedder_lib/ml/content_hash.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using kavo::ml::hash_file;
using kavo::ml::Xxh64;
using kavo::ml::xxh64;

namespace {

std::string bytes_0_to_255_times_4_then_xyz() {
    std::string s;
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s + "xyz";
}

}  // namespace

TEST(ContentHash, KnownXxh64Values) {
    std::string hundred;
    for (int i = 0; i < 10; ++i) hundred += "0123456789";
    const struct {
        std::string input;
        std::uint64_t want;
    } cases[] = {
        {"", 0xef46db3751d8e999ULL},
        {"a", 0xd24ec4f1a98c6e5bULL},
        {"abc", 0x44bc2cf5ad770999ULL},
        {hundred, 0xf80e7b96315afffaULL},
        {bytes_0_to_255_times_4_then_xyz(), 0xe146cb31b65bc21aULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(xxh64(c.input.data(), c.input.size()), c.want);
        // Fed in uneven pieces, across the 32-byte stripes.
        for (std::size_t piece : {1u, 7u, 31u, 33u}) {
            Xxh64 h;
            for (std::size_t at = 0; at < c.input.size(); at += piece)
                h.update(reinterpret_cast<const unsigned char*>(c.input.data()) + at,
                         std::min(piece, c.input.size() - at));
            EXPECT_EQ(h.digest(), c.want) << "pieces of " << piece;
        }
    }
}

TEST(ContentHash, FileHashIsTheHashOfItsBytes) {
    kavo_test::TempDir dir;
    // Larger than one read block, and not a multiple of it.
    std::string content((std::size_t{1} << 20) * 2 + 77, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
    kavo_test::write_file(dir.path() / "f", content);
    auto h = hash_file((dir.path() / "f").string());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(*h, xxh64(content.data(), content.size()));
    EXPECT_FALSE(hash_file((dir.path() / "missing").string()).has_value());
}
