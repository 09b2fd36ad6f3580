#include "kavo_embedder_lib/ml/model_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"

namespace kavo_embedder_lib::ml {

namespace {

// 1: a single graph file in the runtime's own format; 2: an ONNX graph and its
// data file, repacked weights included.
constexpr const char* RECORD_FORMAT = "2";
constexpr const char* GRAPH_FILE = "model.onnx";

kavo::Error os_fail(const std::string& what, const std::string& path, int err = errno) {
    return kavo::Error(fmt::format("{} {}: {}", what, path, kavo::os_error_text(err)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Four independent lanes over 32-byte blocks, so that the multiplies overlap;
// the tail and the length go into the final mix.
class Hasher {
public:
    void update(const unsigned char* p, std::size_t n) {
        length_ += n;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            for (int l = 0; l < 4; ++l) {
                std::uint64_t w = 0;
                std::memcpy(&w, p + i + 8 * l, 8);
                lane_[l] = (lane_[l] ^ w) * 0x9e3779b97f4a7c15ULL;
                lane_[l] ^= lane_[l] >> 29;
            }
        }
        for (; i < n; ++i) tail_ = (tail_ ^ p[i]) * 0x100000001b3ULL;
    }
    std::uint64_t digest() const {
        std::uint64_t h = mix(length_);
        for (std::uint64_t l : lane_) h = mix(h ^ l);
        return mix(h ^ tail_);
    }

private:
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    std::uint64_t tail_ = 0xcbf29ce484222325ULL;
    std::uint64_t length_ = 0;
};

std::uint64_t hash_text(std::string_view s) {
    Hasher h;
    h.update(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return h.digest();
}

std::string hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::map<std::string, std::string> read_record(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

kavo::Status fsync_path(const std::string& path, int flags) {
    const Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0) return kavo::fail(os_fail("Cannot open", path));
    if (::fsync(fd.get()) != 0) return kavo::fail(os_fail("Cannot flush", path));
    return {};
}

std::string record_text(const std::map<std::string, std::string>& record) {
    std::string text;
    for (const auto& [k, v] : record) text += k + "=" + v + "\n";
    return text;
}

kavo::Status write_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        const Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) return kavo::fail(os_fail("Cannot create", tmp));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return kavo::fail(os_fail("Cannot write", tmp));
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) return kavo::fail(os_fail("Cannot flush", tmp));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return kavo::fail(os_fail("Cannot rename to", path));
    return {};
}

// A name for the model's entry: readable, and unique per model path.
std::string entry_name(const std::string& model_path) {
    const std::filesystem::path p(model_path);
    std::string folder = p.parent_path().filename().string();
    std::string stem = p.stem().string();
    return fmt::format("{}{}{}-{}", folder, folder.empty() ? "" : "-", stem, hex(hash_text(model_path)).substr(0, 12));
}

}  // namespace

kavo::Result<std::uint64_t> hash_file(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return kavo::fail(os_fail("Cannot open", path));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buf(std::size_t{4} << 20);  // a multiple of the 32-byte block
    Hasher h;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kavo::fail(os_fail("Cannot read", path));
        if (n == 0) break;
        h.update(buf.data(), static_cast<std::size_t>(n));
    }
    return h.digest();
}

std::uint64_t cpu_identity() {
    static const std::uint64_t id = [] {
        std::ifstream in("/proc/cpuinfo");
        std::string line, vendor, flags;
        while (std::getline(in, line) && (vendor.empty() || flags.empty())) {
            if (line.starts_with("vendor_id")) vendor = line;
            else if (line.starts_with("flags")) flags = line;
        }
        return hash_text(vendor + "\n" + flags);
    }();
    return id;
}

kavo::Result<ModelCache> ModelCache::open(const std::string& dir, const std::string& model_path,
                                          std::string graph_options) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return kavo::fail(fmt::format("Cannot create {}: {}", dir, kavo::os_error_text(ec)));
    const std::string absolute = std::filesystem::absolute(model_path, ec).lexically_normal().string();
    const std::string name = entry_name(ec ? model_path : absolute);
    const std::string lock_path = dir + "/" + name + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return kavo::fail(os_fail("Cannot open", lock_path));
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        auto e = os_fail("Cannot lock", lock_path);
        ::close(fd);
        return kavo::fail(std::move(e));
    }
    return ModelCache(dir, ec ? model_path : absolute, name, std::move(graph_options), fd);
}

ModelCache::ModelCache(std::string dir, std::string model_path, std::string name, std::string graph_options,
                       int lock_fd)
    : dir_(std::move(dir)),
      model_path_(std::move(model_path)),
      legacy_graph_path_(dir_ + "/" + name + ".ort"),
      entry_dir_(dir_ + "/" + name + ".graph"),
      record_path_(dir_ + "/" + name + ".key"),
      pending_dir_(entry_dir_ + ".tmp"),
      graph_options_(std::move(graph_options)),
      lock_fd_(lock_fd) {}

ModelCache::ModelCache(ModelCache&& o) noexcept
    : dir_(std::move(o.dir_)),
      model_path_(std::move(o.model_path_)),
      legacy_graph_path_(std::move(o.legacy_graph_path_)),
      entry_dir_(std::move(o.entry_dir_)),
      record_path_(std::move(o.record_path_)),
      pending_dir_(std::move(o.pending_dir_)),
      graph_options_(std::move(o.graph_options_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)) {}

ModelCache::~ModelCache() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

ModelCache::Record ModelCache::record(const struct stat& model, std::uint64_t content_hash, std::uint64_t graph_size,
                                      std::uint64_t data_size) const {
    const auto& f = ort::loaded_functions();
    return {
        {"format", RECORD_FORMAT},
        {"model", model_path_},
        {"dev", std::to_string(model.st_dev)},
        {"ino", std::to_string(model.st_ino)},
        {"size", std::to_string(model.st_size)},
        {"mtime", std::to_string(nanos(model.st_mtim))},
        {"ctime", std::to_string(nanos(model.st_ctim))},
        {"content", hex(content_hash)},
        {"runtime", f.version + " " + f.build_info},
        {"options", graph_options_},
        {"cpu", hex(cpu_identity())},
        {"graph_size", std::to_string(graph_size)},
        {"data_size", std::to_string(data_size)},
    };
}

std::optional<std::string> ModelCache::saved_graph() {
    const auto saved = read_record(record_path_);
    if (saved.empty()) return std::nullopt;
    const std::string graph_path = entry_dir_ + "/" + GRAPH_FILE;
    struct stat model{};
    struct stat graph{};
    struct stat data{};
    if (::stat(model_path_.c_str(), &model) != 0 || ::stat(graph_path.c_str(), &graph) != 0 ||
        ::stat((entry_dir_ + "/" + DATA_FILE).c_str(), &data) != 0)
        return std::nullopt;
    auto now = record(model, 0, static_cast<std::uint64_t>(graph.st_size), static_cast<std::uint64_t>(data.st_size));
    const auto same = [&](const std::string& k) {
        const auto it = saved.find(k);
        return it != saved.end() && it->second == now.at(k);
    };
    for (const char* k : {"format", "model", "runtime", "options", "cpu", "graph_size", "data_size", "size"})
        if (!same(k)) return std::nullopt;
    if (same("dev") && same("ino") && same("mtime") && same("ctime")) return graph_path;
    // Same size, other stat: the content decides, and a match is written down
    // so that the next start needs no hash.
    auto content = hash_file(model_path_);
    if (!content) return std::nullopt;
    now["content"] = hex(*content);
    if (!same("content") || !write_atomically(record_path_, record_text(now))) return std::nullopt;
    return graph_path;
}

void ModelCache::discard() {
    ::unlink(record_path_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(entry_dir_, ignored);
}

kavo::Result<std::string> ModelCache::prepare_pending() {
    std::error_code ec;
    std::filesystem::remove_all(pending_dir_, ec);
    if (!ec) std::filesystem::create_directory(pending_dir_, ec);
    if (ec) return kavo::fail(fmt::format("Cannot create {}: {}", pending_dir_, kavo::os_error_text(ec)));
    return pending_dir_ + "/" + GRAPH_FILE;
}

void ModelCache::drop_pending() {
    std::error_code ignored;
    std::filesystem::remove_all(pending_dir_, ignored);
}

kavo::Status ModelCache::commit() {
    ::unlink(record_path_.c_str());
    struct stat model{};
    if (::stat(model_path_.c_str(), &model) != 0) return kavo::fail(os_fail("Cannot stat", model_path_));
    auto content = hash_file(model_path_);
    if (!content) return kavo::fail(std::move(content.error()));
    std::uint64_t sizes[2] = {0, 0};
    const std::string pending_files[2] = {pending_dir_ + "/" + GRAPH_FILE, pending_dir_ + "/" + DATA_FILE};
    for (int i = 0; i < 2; ++i) {
        if (auto st = fsync_path(pending_files[i], O_RDONLY); !st) return st;
        struct stat file{};
        if (::stat(pending_files[i].c_str(), &file) != 0) return kavo::fail(os_fail("Cannot stat", pending_files[i]));
        if (file.st_size <= 0) return kavo::fail(fmt::format("{} is empty", pending_files[i]));
        sizes[i] = static_cast<std::uint64_t>(file.st_size);
    }
    if (auto st = fsync_path(pending_dir_, O_RDONLY | O_DIRECTORY); !st) return st;
    // The old entry's files are unlinked, never overwritten: a process that
    // maps them keeps its bytes.
    std::error_code ec;
    std::filesystem::remove_all(entry_dir_, ec);
    if (ec) return kavo::fail(fmt::format("Cannot remove {}: {}", entry_dir_, kavo::os_error_text(ec)));
    ::unlink(legacy_graph_path_.c_str());
    if (::rename(pending_dir_.c_str(), entry_dir_.c_str()) != 0)
        return kavo::fail(os_fail("Cannot rename to", entry_dir_));
    if (auto st = write_atomically(record_path_, record_text(record(model, *content, sizes[0], sizes[1]))); !st)
        return st;
    return fsync_path(dir_, O_RDONLY | O_DIRECTORY);
}

}  // namespace kavo_embedder_lib::ml
