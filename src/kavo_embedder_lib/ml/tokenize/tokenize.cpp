/*
 * Loads a tokenizer from its JSON file and turns texts or (query, text) pairs into token rows and
 * padded matrices. Both encoders pass their encodings to to_rows, which cuts each at max_len and
 * packs it into flat arrays, with offsets marking where a row starts and ends. The matrix forms
 * are built on the row forms: gather_rows does the padding, and the other conversions only choose
 * rows and width for it. Callers that split a batch can thus keep the compact rows and pad just
 * the part they are about to run.
 */
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os/unique_fd.hpp"
#include "common/os_error.hpp"
#include "tokenizers/tokenizer.hpp"

namespace kavo::ml::tokenize {
namespace {

using kavo::Error;
using kavo::Result;
using kavo::tokenizers::Encoding;

// err is taken by value, so building the message can't disturb the errno being reported.
std::unexpected<Error> os_error(int err, const std::string& path) {
    return kavo::fail(kavo::os_error_text(err) + ": " + path);
}

Result<std::string> read_file(const std::string& path) {
    const kavo::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno, path);
    // Opening a directory read-only succeeds on Linux, so it is turned away here by name instead
    // of failing later in read.
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR, path);
    std::string text;
    // The size is only a hint for the reservation. The loop reads until read returns 0, so a file
    // that reports size 0 or grows meanwhile is still read to its end.
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal may interrupt read before any data arrives; that is no failure of the file,
            // so the read is tried again.
            if (errno == EINTR) continue;
            return os_error(errno, path);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Moves the encodings into flat unpadded rows, cut at max_len. Each encoding
// is released once copied, so the two forms are not both held in full.
TokenRows to_rows(std::vector<Encoding>& encodings, std::size_t max_len) {
    TokenRows r;
    r.batch = encodings.size();
    std::size_t longest = 0;
    std::size_t kept = 0;
    // A first pass finds the exact totals, so the flat arrays are allocated once. With max_len 512
    // and encodings of 600 and 10 tokens, longest is 600, kept is 512 + 10 = 522 and seq_len is
    // 512.
    for (const auto& e : encodings) {
        longest = std::max(longest, e.size());
        kept += std::min(max_len, e.size());
    }
    r.seq_len = std::min(max_len, longest);
    r.ids.reserve(kept);
    r.type_ids.reserve(kept);
    r.attention_mask.reserve(kept);
    r.offsets.reserve(r.batch + 1);
    r.row_lengths.reserve(r.batch);
    // The leading 0 lets row i be read as offsets[i] to offsets[i + 1] without a special case for
    // the first or last row. Lengths 512 and 10 give {0, 512, 522}; no encodings give {0}.
    r.offsets.push_back(0);
    for (auto& e : encodings) {
        const std::size_t n = std::min(max_len, e.size());
        r.ids.insert(r.ids.end(), e.ids.begin(), e.ids.begin() + static_cast<std::ptrdiff_t>(n));
        r.type_ids.insert(r.type_ids.end(), e.type_ids.begin(), e.type_ids.begin() + static_cast<std::ptrdiff_t>(n));
        r.attention_mask.insert(r.attention_mask.end(), e.attention_mask.begin(),
                                e.attention_mask.begin() + static_cast<std::ptrdiff_t>(n));
        r.offsets.push_back(r.ids.size());
        // Keeps the full length, 600 in the example above, although only 512 tokens were stored.
        r.row_lengths.push_back(static_cast<std::uint32_t>(e.size()));
        e = Encoding{};
    }
    return r;
}

}  // namespace

kavo::Result<std::shared_ptr<const Tokenizer>> load_tokenizer(const std::string& path) {
    auto text = read_file(path);
    if (!text) return kavo::fail(Error("Failed to load tokenizer: " + text.error().message()));
    auto tok = Tokenizer::from_json(*text);
    if (!tok) return kavo::fail(Error(fmt::format("Failed to load tokenizer: {}: {}", tok.error().message(), path)));
    return std::make_shared<const Tokenizer>(std::move(*tok));
}

// Each RowRef must point to live token rows and name a row below their batch, because offsets is
// read at row and row + 1 unchecked.
TokenMatrices gather_rows(std::span<const RowRef> rows, std::size_t width) {
    TokenMatrices m;
    m.batch = rows.size();
    m.seq_len = width;
    const std::size_t cells = m.batch * width;
    // Zero-filling first makes the padding: a row shorter than width leaves its tail untouched,
    // with attention_mask 0 there.
    m.input_ids.assign(cells, 0);
    m.attention_mask.assign(cells, 0);
    m.token_type_ids.assign(cells, 0);
    m.row_lengths.reserve(m.batch);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TokenRows& t = *rows[i].tokens;
        const std::size_t src = t.offsets[rows[i].row];
        // For a 2-token row at offset 512, placed as i = 1 with width 4, src is 512, n is 2 and
        // dst is 4: cells 4 and 5 are filled, 6 and 7 stay 0. A row longer than width loses its
        // tail.
        const std::size_t n = std::min(width, t.offsets[rows[i].row + 1] - src);
        const std::size_t dst = i * width;
        for (std::size_t j = 0; j < n; ++j) {
            m.input_ids[dst + j] = static_cast<std::int64_t>(t.ids[src + j]);
            m.attention_mask[dst + j] = static_cast<std::int64_t>(t.attention_mask[src + j]);
            m.token_type_ids[dst + j] = static_cast<std::int64_t>(t.type_ids[src + j]);
        }
        m.row_lengths.push_back(t.row_lengths[rows[i].row]);
    }
    return m;
}

TokenMatrices rows_to_matrices(const TokenRows& rows, std::span<const std::size_t> which, std::size_t width) {
    std::vector<RowRef> refs;
    refs.reserve(which.size());
    // The refs point at the caller's rows and are used only within this call.
    for (std::size_t r : which) refs.push_back(RowRef{&rows, r});
    return gather_rows(refs, width);
}

TokenMatrices rows_to_matrices(const TokenRows& rows) {
    std::vector<std::size_t> all(rows.batch);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return rows_to_matrices(rows, all, rows.seq_len);
}

kavo::Result<TokenRows> encode_rows(const Tokenizer& tok, std::span<const std::string> texts, std::size_t max_len) {
    // Views spare a copy of each text; the strings need to live only until encode_batch returns.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto encodings = tok.encode_batch(std::span<const std::string_view>(views), true);
    if (!encodings) return kavo::fail(Error("Tokenization failed: " + encodings.error().message()));
    return to_rows(*encodings, max_len);
}

kavo::Result<TokenMatrices> encode_batch(const Tokenizer& tok, std::span<const std::string> texts,
                                         std::size_t max_len) {
    auto rows = encode_rows(tok, texts, max_len);
    if (!rows) return kavo::fail(std::move(rows.error()));
    return rows_to_matrices(*rows);
}

kavo::Result<TokenRows> encode_pair_rows(const Tokenizer& tok, std::string_view query,
                                         std::span<const std::string_view> texts, std::size_t max_len) {
    std::vector<kavo::tokenizers::TextPair> pairs;
    pairs.reserve(texts.size());
    // Pairs keep the order of texts, which lets callers match row i to texts[i].
    for (auto t : texts) pairs.emplace_back(query, t);
    auto encodings = tok.encode_batch(std::span<const kavo::tokenizers::TextPair>(pairs), true);
    if (!encodings) return kavo::fail(Error("Pair tokenization failed: " + encodings.error().message()));
    return to_rows(*encodings, max_len);
}

kavo::Result<TokenMatrices> encode_pairs(const Tokenizer& tok, std::string_view query,
                                         std::span<const std::string_view> texts, std::size_t max_len) {
    auto rows = encode_pair_rows(tok, query, texts, max_len);
    if (!rows) return kavo::fail(std::move(rows.error()));
    return rows_to_matrices(*rows);
}

}  // namespace kavo::ml::tokenize
