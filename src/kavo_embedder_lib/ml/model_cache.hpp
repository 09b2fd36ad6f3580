#pragma once
// Optimised graphs kept between starts.
//
// The first load of a model saves the graph the runtime optimised, in the
// runtime's own flatbuffer format, into the cache directory. Later starts map
// that file and create the session from the mapped bytes with the weights used
// in place, which skips parsing and optimising, and leaves the weights in the
// page cache, shared by every process that maps the same file.
//
// An entry is the graph (<name>.ort) and its record (<name>.key), where the
// name comes from the model file's path. The record says what the graph was
// made from: the model file's identity, the runtime's version and build, the
// session options that shape the graph, and the CPU's instruction set (the
// optimiser picks some layouts by CPU). Any difference makes the entry stale.
//
// The model file is known by device, inode, size, modification and change
// times, which a stat reads at no cost. Its content hash is taken when an entry
// is written; it is read again only when the stat differs (a copy, a restore),
// so an unchanged file is never read twice, and a file that was copied but not
// changed keeps its entry.
//
// Files are written to a temporary name, flushed and renamed, record last, so
// a crash leaves either the old entry or none. One lock file per entry keeps
// two processes starting together from writing the same entry at once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

struct stat;

namespace kavo_embedder_lib::ml {

// A whole file mapped read-only and shared; unmapped when the object goes.
class MappedFile {
public:
    static kavo::Result<std::unique_ptr<MappedFile>> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(data_), size_}; }
    // Takes the pages out of this process's resident set. They stay in the
    // page cache and come back on the next read; what was only read while the
    // session was created (weights the runtime repacked) is not read again.
    void drop_resident() const noexcept;

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_;
    std::size_t size_;
};

// 64-bit content hash of a file, read in large blocks.
kavo::Result<std::uint64_t> hash_file(const std::string& path);

// The instruction set of this machine's CPU, as a hash of its vendor and
// feature flags.
std::uint64_t cpu_identity();

class ModelCache {
public:
    // The entry for the model, with its lock held until the object goes. The
    // directory is created when missing. graph_options names the session
    // options that change the optimised graph.
    static kavo::Result<ModelCache> open(const std::string& dir, const std::string& model_path,
                                         std::string graph_options);
    ModelCache(ModelCache&&) noexcept;
    ModelCache& operator=(ModelCache&&) = delete;
    ~ModelCache();

    // The saved graph when its record matches the model, the runtime, the
    // options and the CPU, and the graph file has the recorded size; else
    // nothing. A model file that only changed its stat is hashed once and
    // the record brought up to date.
    std::optional<std::string> saved_graph();
    // Forgets the entry, so that the next start saves the graph again.
    void discard();
    // Where the runtime is to write the new graph.
    const std::string& pending_path() const { return pending_path_; }
    // Makes the graph at pending_path() the entry: flush, rename, record.
    kavo::Status commit();

private:
    ModelCache(std::string dir, std::string model_path, std::string name, std::string graph_options, int lock_fd);
    using Record = std::map<std::string, std::string>;
    Record record(const struct stat& model, std::uint64_t content_hash, std::uint64_t graph_size) const;

    std::string dir_;
    std::string model_path_;
    std::string graph_path_;
    std::string record_path_;
    std::string pending_path_;
    std::string graph_options_;
    int lock_fd_;
};

}  // namespace kavo_embedder_lib::ml
