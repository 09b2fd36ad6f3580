/*
 * Finds, checks, writes and removes the saved graph of one model inside a cache directory. open()
 * vets the directory, takes the entry's lock and returns the object that holds it; saved_graph()
 * then compares the record on disk with a fresh one from record() and answers Usable, Missing or
 * Damaged. A new graph goes through prepare_pending(), which makes a temporary directory, and
 * commit(), which hashes its files, writes the record and renames the directory. The lock lasts as
 * long as the object, so these steps take none of their own. Entry files are opened through
 * dir_fd_; recursive removals go by the path in dir_.
 */
#include "kavo_embedder_lib/ml/model_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/os/atomic_file.hpp"
#include "common/os_error.hpp"
#include "kavo_embedder_lib/ml/cache_identity.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"

namespace kavo::ml {

namespace {

using kavo::os::UniqueFd;

// 1: a single graph file in the runtime's own format; 2: an ONNX graph and its
// data file, repacked weights included; 3: as 2, with the content hashes of
// both files.
constexpr const char* RECORD_FORMAT = "3";
constexpr const char* GRAPH_FILE = "model.onnx";
// Files of an entry are never written once named.
constexpr mode_t ENTRY_FILE_MODE = 0444;
// The largest record we read; ours are a few hundred bytes.
constexpr std::size_t MAX_RECORD = 64 * 1024;

// An exhausted quota counts as a full disk; 0, the default in refuse(), is neither.
bool is_no_space(int err) { return err == ENOSPC || err == EDQUOT; }

// Fixed width: 255 becomes 00000000000000ff. recorded() in saved_graph() reads the hashes back in
// base 16.
std::string hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

std::int64_t nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A file or directory we made: ours, and of the expected type (a link is
// neither).
bool ours(const struct stat& st, mode_t type) { return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid(); }

// The first '=' splits a line, so a value may contain more of them: "options=a=b" gives "a=b".
// Lines without one are skipped, a repeated key keeps its last value, and the final newline may be
// missing.
std::map<std::string, std::string> parse_record(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

// The map iterates in key order, so equal records give equal text.
std::string record_text(const std::map<std::string, std::string>& record) {
    std::string text;
    for (const auto& [k, v] : record) text += k + "=" + v + "\n";
    return text;
}

// Creates the directory and its missing parents. New ones get 0755 whatever
// the umask, so that a umask of 002 does not make the cache group-writable.
int make_directories(const std::string& dir) {
    std::error_code ec;
    const std::filesystem::path p(dir);
    // An error here is not looked at: if a parent is still missing, the mkdir below fails and its
    // errno is what gets reported.
    if (p.has_parent_path() && p.parent_path() != p) std::filesystem::create_directories(p.parent_path(), ec);
    // EEXIST also covers a plain file at that name; open() then fails on it through O_DIRECTORY.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

}  // namespace

kavo::Result<ModelCache, CacheOpenError> ModelCache::open(const std::string& dir, const std::string& model_path,
                                                          std::string graph_options) {
    // whole_dir is true only for the two refusals that concern the directory itself. err is passed
    // only where something had to be created, so no_space stays false for the other failures.
    const auto refuse = [](bool whole_dir, std::string message, int err = 0) {
        return std::unexpected(CacheOpenError{whole_dir, is_no_space(err), kavo::Error(std::move(message))});
    };
    if (const int err = make_directories(dir); err != 0)
        return refuse(false, fmt::format("Cannot create {}: {}", dir, kavo::os_error_text(err)), err);
    // The directory the setting names (a link to it is the operator's
    // choice); from here on everything is looked up inside it.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return refuse(false, fmt::format("Cannot open {}: {}", dir, kavo::os_error_text(errno)));
    struct stat st {};
    // Asks the open descriptor, not the path, so the owner and mode checked are those of the
    // directory that was opened.
    if (::fstat(dir_fd.get(), &st) != 0)
        return refuse(false, fmt::format("Cannot stat {}: {}", dir, kavo::os_error_text(errno)));
    if (st.st_uid != ::geteuid())
        return refuse(true, fmt::format("{} belongs to another user (uid {})", dir, st.st_uid));
    // 0755 passes and 0775 is refused; 01777 passes too, because with the sticky bit other users
    // cannot remove or rename files of ours.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return refuse(true,
                      fmt::format("{} is writable by other users (mode {:o}) and not sticky", dir, st.st_mode & 07777));

    std::error_code ec;
    // Makes different spellings of a path share one entry: /srv/a/../m.onnx becomes /srv/m.onnx.
    // This works on the text alone, so two links to one model still get two entries. If the
    // absolute path cannot be had, the path is used as given.
    const std::string absolute = std::filesystem::absolute(model_path, ec).lexically_normal().string();
    const std::string name = cache_entry_name(ec ? model_path : absolute);
    const std::string lock_name = name + ".lock";
    // No O_EXCL, because every start for this model must open the same file. Nothing here unlinks
    // it either: a process waiting on a removed lock file and one that made a new file would both
    // get a lock.
    UniqueFd lock_fd(::openat(dir_fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_fd) {
        // Kept at once, since building the message may change errno and the value is needed twice.
        const int err = errno;
        return refuse(false, fmt::format("Cannot open {}/{}: {}", dir, lock_name, kavo::os_error_text(err)), err);
    }
    if (::fstat(lock_fd.get(), &st) != 0 || !ours(st, S_IFREG))
        return refuse(false, fmt::format("{}/{} is not a file of ours", dir, lock_name));
    int rc = 0;
    // Blocks until another process with this entry open lets go; by then its graph may be there to
    // use. A signal only restarts the wait.
    while ((rc = ::flock(lock_fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return refuse(false, fmt::format("Cannot lock {}/{}: {}", dir, lock_name, kavo::os_error_text(errno)));
    ModelCache cache(dir, std::move(dir_fd), ec ? model_path : absolute, name, std::move(graph_options),
                     std::move(lock_fd));
    // Needs the lock: without it, this could delete the directory another process is still
    // filling.
    cache.remove_leftovers();
    return cache;
}

ModelCache::ModelCache(std::string dir, UniqueFd dir_fd, std::string model_path, std::string name,
                       std::string graph_options, UniqueFd lock_fd)
    : dir_(std::move(dir)),
      dir_fd_(std::move(dir_fd)),
      model_path_(std::move(model_path)),
      name_(std::move(name)),
      graph_options_(std::move(graph_options)),
      lock_fd_(std::move(lock_fd)) {}

// The destructor recognises a moved-from object by its empty dir_fd_. The pending name alone would
// not do, as a moved-from string has no specified value.
ModelCache::ModelCache(ModelCache&& o) noexcept = default;

// Closing the lock file releases the lock.
ModelCache::~ModelCache() {
    // Runs before the members are destroyed, so the lock is still held while the pending directory
    // is removed.
    if (dir_fd_) drop_pending();
}

// Builds the message for a failed cache operation and notes a full disk on the way. The flag is
// never cleared again, so out_of_space() covers the whole life of the object.
kavo::Error ModelCache::os_fail(const std::string& what, const std::string& path, int err) {
    if (is_no_space(err)) out_of_space_ = true;
    return kavo::Error(fmt::format("{} {}/{}: {}", what, dir_, path, kavo::os_error_text(err)));
}

// Temporary names of this entry left by a start that ended while writing it.
// The entry's lock is held, so no one is writing them now.
void ModelCache::remove_leftovers() {
    // A duplicate, because closedir closes the descriptor it was given and dir_fd_ is needed
    // afterwards. The two share one read position, so a second scan would have to rewind first.
    UniqueFd fd(::fcntl(dir_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return;
    (void)fd.release();  // the directory stream owns it now; closedir closes it
    // Names are collected first and removed after the scan, as deleting while reading a directory
    // may affect what readdir returns.
    std::vector<std::string> leftovers;
    // The first prefix matches the names prepare_pending() makes. The finished <name>.graph and
    // <name>.key are shorter than the prefixes and so never match.
    const std::string prefixes[] = {name_ + ".graph.tmp", name_ + ".key.tmp"};
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        for (const auto& p : prefixes)
            if (n.starts_with(p)) leftovers.emplace_back(n);
    }
    ::closedir(d);
    std::error_code ignored;
    for (const auto& n : leftovers) std::filesystem::remove_all(dir_ + "/" + n, ignored);  // links: the link only
}

// Describes what a graph made now would depend on; the sizes and hashes of the graph files are
// added by the callers. Needs the runtime library loaded, since its version is part of the record.
ModelCache::Record ModelCache::record(const struct stat& model, std::uint64_t content_hash) const {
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
    };
}

// Goes from cheap to costly: the record, the model's stat, the graph's files, and the model's
// content only if its stat changed. Missing means there is nothing to use, Damaged that the
// entry's files are wrong. On the way it sets the size and hash that check_data() compares with.
CacheLookup ModelCache::saved_graph() {
    using State = CacheLookup::State;
    const auto damaged = [](std::string why) { return CacheLookup{State::Damaged, {}, std::move(why)}; };
    const std::string record_name = name_ + ".key";
    Record saved;
    {
        const UniqueFd fd(::openat(dir_fd_.get(), record_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) return {};
            return damaged(fmt::format("{} cannot be read: {}", record_name, kavo::os_error_text(errno)));
        }
        struct stat st {};
        // The size is checked before it decides how much memory to allocate.
        if (::fstat(fd.get(), &st) != 0 || !ours(st, S_IFREG) || static_cast<std::size_t>(st.st_size) > MAX_RECORD)
            return damaged(fmt::format("{} is not a record of ours", record_name));
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            return damaged(fmt::format("{} cannot be read", record_name));
        saved = parse_record(text);
    }
    struct stat model {};
    if (::stat(model_path_.c_str(), &model) != 0) return {};
    // The zero stands in for the content hash, which is not compared until the real one replaces
    // it below.
    auto now = record(model, 0);
    const auto same = [&](const std::string& k) {
        const auto it = saved.find(k);
        return it != saved.end() && it->second == now.at(k);
    };
    // A difference in one of these rules the entry out without hashing. The other stat fields are
    // left for later, because a copied model changes them and may still match.
    for (const char* k : {"format", "model", "runtime", "options", "cpu", "size"})
        if (!same(k)) return {};  // stale: made from something else

    // The entry's own files: ours, not links, of the recorded sizes, and the
    // graph (small) with its recorded content.
    const std::string entry = name_ + ".graph";
    const UniqueFd entry_fd(::openat(dir_fd_.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (entry_fd.get() < 0) {
        // commit() writes the record before it renames the graph, so a record alone is the trace
        // of an interrupted commit, not damage.
        if (errno == ENOENT) return {};  // written up to its record only
        return damaged(fmt::format("{} is not a directory of ours: {}", entry, kavo::os_error_text(errno)));
    }
    if (::fstat(entry_fd.get(), &st) != 0 || !ours(st, S_IFDIR))
        return damaged(fmt::format("{} is not a directory of ours", entry));
    // Accepts a number only if the whole value parses: "12x", an empty value or one too large for
    // 64 bits gives nothing. The key picks the base, so "1000" is 1000 for graph_size but 4096 for
    // graph_hash.
    const auto recorded = [&](const std::string& k) -> std::optional<std::uint64_t> {
        const auto it = saved.find(k);
        if (it == saved.end()) return std::nullopt;
        std::uint64_t v = 0;
        const auto* end = it->second.data() + it->second.size();
        const int base = k.ends_with("_hash") ? 16 : 10;
        const auto [p, ec] = std::from_chars(it->second.data(), end, v, base);
        if (ec != std::errc() || p != end) return std::nullopt;
        return v;
    };
    const auto graph_size = recorded("graph_size"), graph_hash = recorded("graph_hash");
    const auto data_size = recorded("data_size"), data_hash = recorded("data_hash");
    if (!graph_size || !graph_hash || !data_size || !data_hash) return damaged(record_name + " is incomplete");
    std::uint64_t read_size = 0;
    for (const char* file : {GRAPH_FILE, DATA_FILE}) {
        const UniqueFd fd(::openat(entry_fd.get(), file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::string shown = entry + "/" + file;
        if (fd.get() < 0) return damaged(fmt::format("{}: {}", shown, kavo::os_error_text(errno)));
        if (::fstat(fd.get(), &st) != 0 || !ours(st, S_IFREG)) return damaged(shown + " is not a file of ours");
        // Comparing pointers is enough, as the loop takes its values from these same constants.
        const bool is_graph = file == GRAPH_FILE;
        const std::uint64_t want = is_graph ? *graph_size : *data_size;
        if (static_cast<std::uint64_t>(st.st_size) != want)
            return damaged(fmt::format("{} has {} bytes, {} were written", shown, st.st_size, want));
        // Only the graph is hashed here; the data file, which holds the weights, gets a size check
        // now and its hash in check_data().
        if (is_graph) {
            auto h = hash_fd(fd.get(), shown, &read_size);
            if (!h) return damaged(h.error().message());
            if (*h != *graph_hash || read_size != want) return damaged(shown + " is not the graph that was written");
        }
    }
    data_size_ = *data_size;
    data_hash_ = *data_hash;
    const std::string graph_path = dir_ + "/" + entry + "/" + GRAPH_FILE;
    // All four must match for the content to be taken as unchanged without reading it.
    if (same("dev") && same("ino") && same("mtime") && same("ctime")) return {State::Usable, graph_path, {}};
    // Same size, other stat: the content decides, and a match is written down
    // so that the next start needs no hash.
    auto content = hash_file(model_path_);
    if (!content) return {};
    // The stat in now was taken before the hash. If the model changes in between, the stored times
    // are the older ones and the next start hashes again.
    now["content"] = hex(*content);
    if (!same("content")) return {};
    // record() does not supply these four; without them the next lookup would call the record
    // incomplete.
    for (const char* k : {"graph_size", "graph_hash", "data_size", "data_hash"}) now[k] = saved[k];
    if (!write_record(now)) return {};
    return {State::Usable, graph_path, {}};
}

// Relies on data_size_ and data_hash_, so saved_graph() must have found the entry first. It
// changes no member.
kavo::Status ModelCache::check_data() const {
    const std::string shown = name_ + ".graph/" + DATA_FILE;
    const UniqueFd fd(::openat(dir_fd_.get(), shown.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return kavo::fail(fmt::format("{}: {}", shown, kavo::os_error_text(errno)));
    std::uint64_t read_size = 0;
    auto h = hash_fd(fd.get(), shown, &read_size);
    if (!h) return kavo::fail(std::move(h.error()));
    if (*h != data_hash_ || read_size != data_size_)
        return kavo::fail(fmt::format("{} is not the data file that was written", shown));
    return {};
}

// The record goes first: if removing the graph then fails halfway, the next lookup finds no record
// and answers Missing. Errors are ignored.
void ModelCache::discard() {
    ::unlinkat(dir_fd_.get(), (name_ + ".key").c_str(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_ + "/" + name_ + ".graph", ignored);  // a link: the link only
}

bool ModelCache::has_room() const {
    struct stat model {};
    struct statvfs fs {};
    // When either size is unknown the answer is yes, and the write itself will show whether there
    // is room.
    if (::stat(model_path_.c_str(), &model) != 0 || ::fstatvfs(dir_fd_.get(), &fs) != 0) return true;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes are 4096000 bytes free.
    const auto free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return free_bytes >= static_cast<std::uint64_t>(model.st_size);
}

kavo::Result<std::string> ModelCache::prepare_pending() {
    drop_pending();
    const std::string name = name_ + ".graph.tmp-" + kavo::os::random_suffix();
    // mkdir makes a new directory or fails, whatever lies at the name.
    if (::mkdirat(dir_fd_.get(), name.c_str(), 0700) != 0) return kavo::fail(os_fail("Cannot create", name, errno));
    // Set only once mkdirat has succeeded, so drop_pending() never removes a directory this object
    // did not make.
    pending_name_ = name;
    return dir_ + "/" + name + "/" + GRAPH_FILE;
}

void ModelCache::drop_pending() {
    std::error_code ignored;
    // Without the check for an empty name the path would be dir_ itself, and the whole cache would
    // be removed.
    if (!pending_name_.empty()) std::filesystem::remove_all(dir_ + "/" + pending_name_, ignored);
    pending_name_.clear();
}

// The file is replaced as a whole, so saved_graph() can bring an existing record up to date
// without leaving it half written.
kavo::Status ModelCache::write_record(const Record& r) {
    auto written = kavo::os::write_file_atomically(dir_fd_.get(), name_ + ".key", record_text(r), 0644);
    if (!written) return kavo::fail(os_fail(written.error().what, written.error().name, written.error().err));
    return {};
}

// Needs a graph written where prepare_pending() said. The old record is unlinked first, so a
// failure later on leaves at most an old graph without a record, which counts as Missing. After a
// failure before the rename, pending_name_ stays set and the destructor removes the directory.
kavo::Status ModelCache::commit() {
    if (pending_name_.empty()) return kavo::fail("no graph was saved");
    ::unlinkat(dir_fd_.get(), (name_ + ".key").c_str(), 0);
    struct stat model {};
    if (::stat(model_path_.c_str(), &model) != 0)
        return kavo::fail(fmt::format("Cannot stat {}: {}", model_path_, kavo::os_error_text(errno)));
    auto content = hash_file(model_path_);
    if (!content) return kavo::fail(std::move(content.error()));
    Record r = record(model, *content);
    const UniqueFd pending(
        ::openat(dir_fd_.get(), pending_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (pending.get() < 0) return kavo::fail(os_fail("Cannot open", pending_name_, errno));
    for (const char* file : {GRAPH_FILE, DATA_FILE}) {
        const std::string shown = pending_name_ + "/" + file;
        const UniqueFd fd(::openat(pending.get(), file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return kavo::fail(os_fail("Cannot open", shown, errno));
        struct stat st {};
        // An empty file is refused too, as neither a graph nor its data can have zero bytes.
        if (::fstat(fd.get(), &st) != 0 || !ours(st, S_IFREG) || st.st_size <= 0)
            return kavo::fail(fmt::format("{}/{} is not a whole file of ours", dir_, shown));
        // The contents must reach the disk before the rename does, or a crash could leave the
        // final name on incomplete files.
        if (::fsync(fd.get()) != 0) return kavo::fail(os_fail("Cannot flush", shown, errno));
        std::uint64_t read_size = 0;
        auto h = hash_fd(fd.get(), dir_ + "/" + shown, &read_size);
        if (!h) return kavo::fail(std::move(h.error()));
        if (::fchmod(fd.get(), ENTRY_FILE_MODE) != 0) return kavo::fail(os_fail("Cannot make read-only", shown, errno));
        const std::string key = file == GRAPH_FILE ? "graph" : "data";
        // The number of bytes hashed, not the size from stat, so size and hash describe the same
        // bytes.
        r[key + "_size"] = std::to_string(read_size);
        r[key + "_hash"] = hex(*h);
    }
    // Flushing the files does not flush their names; those belong to the directory.
    if (::fsync(pending.get()) != 0) return kavo::fail(os_fail("Cannot flush", pending_name_, errno));
    // The old entry's files are unlinked, never overwritten: a process that
    // maps them keeps its bytes.
    std::error_code ec;
    const std::string entry = name_ + ".graph";
    // A directory cannot be renamed over one that is not empty, so the old entry has to go first.
    std::filesystem::remove_all(dir_ + "/" + entry, ec);
    if (ec) return kavo::fail(os_fail("Cannot remove", entry, ec.value()));
    ::unlinkat(dir_fd_.get(), (name_ + ".ort").c_str(), 0);  // an earlier format's single-file graph
    // The record goes first: an entry never stands without one.
    if (auto st = write_record(r); !st) return st;
    if (::renameat(dir_fd_.get(), pending_name_.c_str(), dir_fd_.get(), entry.c_str()) != 0) {
        // The message is built before unlinkat can change errno. The record is then withdrawn, as
        // it describes a graph that never arrived.
        auto e = os_fail("Cannot rename to", entry, errno);
        ::unlinkat(dir_fd_.get(), (name_ + ".key").c_str(), 0);
        return kavo::fail(std::move(e));
    }
    pending_name_.clear();
    // Makes the rename itself durable. If this fails the entry is already in place, but the caller
    // still gets the error.
    if (::fsync(dir_fd_.get()) != 0) return kavo::fail(os_fail("Cannot flush", ".", errno));
    return {};
}

}  // namespace kavo::ml
