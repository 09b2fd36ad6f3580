#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tokenizers/tokenizer.hpp"

namespace kavo_embedder_lib::ml::tokenize {
namespace {

using kavo::Error;
using kavo::Result;
using kavo::tokenizers::Encoding;

std::unexpected<Error> os_error(int err, const std::string& path) {
    return kavo::fail(fmt::format("{} (os error {}): {}", std::strerror(err), err, path));
}

Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno, path);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno, path);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR, path);
    std::string text;
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, path);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Copies the encodings into zero-filled [batch, seq_len] matrices, cutting rows at seq_len.
TokenMatrices to_matrices(const std::vector<Encoding>& encodings, std::size_t max_len) {
    TokenMatrices m;
    m.batch = encodings.size();
    std::size_t longest = 0;
    for (const auto& e : encodings) longest = std::max(longest, e.size());
    m.seq_len = std::min(max_len, longest);
    const std::size_t cells = m.batch * m.seq_len;
    m.input_ids.assign(cells, 0);
    m.attention_mask.assign(cells, 0);
    m.token_type_ids.assign(cells, 0);
    m.row_lengths.reserve(m.batch);
    for (std::size_t i = 0; i < m.batch; ++i) {
        const auto& e = encodings[i];
        m.row_lengths.push_back(static_cast<std::uint32_t>(e.size()));
        const std::size_t n = std::min(m.seq_len, e.size());
        const std::size_t row = i * m.seq_len;
        for (std::size_t j = 0; j < n; ++j) {
            m.input_ids[row + j] = static_cast<std::int64_t>(e.ids[j]);
            m.attention_mask[row + j] = static_cast<std::int64_t>(e.attention_mask[j]);
            m.token_type_ids[row + j] = static_cast<std::int64_t>(e.type_ids[j]);
        }
    }
    return m;
}

}  // namespace

kavo::Result<std::shared_ptr<const Tokenizer>> load_tokenizer(const std::string& path) {
    auto text = read_file(path);
    if (!text) return kavo::fail(Error("Failed to load tokenizer: " + text.error().message()));
    auto tok = Tokenizer::from_json(*text);
    if (!tok) return kavo::fail(Error(fmt::format("Failed to load tokenizer: {}: {}", tok.error().message(), path)));
    return std::make_shared<const Tokenizer>(std::move(*tok));
}

kavo::Result<TokenMatrices> encode_batch(const Tokenizer& tok, std::span<const std::string> texts, std::size_t max_len) {
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto encodings = tok.encode_batch(std::span<const std::string_view>(views), true);
    if (!encodings) return kavo::fail(Error("Tokenization failed: " + encodings.error().message()));
    return to_matrices(*encodings, max_len);
}

kavo::Result<TokenMatrices> encode_pairs(const Tokenizer& tok, std::string_view query,
                                         std::span<const std::string_view> texts, std::size_t max_len) {
    std::vector<kavo::tokenizers::TextPair> pairs;
    pairs.reserve(texts.size());
    for (auto t : texts) pairs.emplace_back(query, t);
    auto encodings = tok.encode_batch(std::span<const kavo::tokenizers::TextPair>(pairs), true);
    if (!encodings) return kavo::fail(Error("Pair tokenization failed: " + encodings.error().message()));
    return to_matrices(*encodings, max_len);
}

}  // namespace kavo_embedder_lib::ml::tokenize
