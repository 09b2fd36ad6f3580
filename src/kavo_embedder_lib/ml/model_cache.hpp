#pragma once
// Optimised graphs kept between starts.
//
// The first load of a model saves the graph the runtime optimised into the
// cache directory, as an ONNX file whose weights lie in a data file beside it,
// together with the weights the runtime repacked for its matrix kernels. Later
// starts load that graph: the runtime maps the data file and uses the weights,
// repacked ones included, in place. That skips parsing, optimising and
// repacking, and leaves the weights in the page cache, shared by every process
// that maps the same file, instead of in private memory.
//
// An entry is a directory (<name>.graph, holding the graph and its data file)
// and a record (<name>.key), where the name comes from the model file's path.
// The record says what the graph was made from: the model file's identity, the
// runtime's version and build, the session options that shape the saved graph,
// and the CPU's instruction set (the optimiser picks some layouts by CPU). Any
// difference makes the entry stale.
//
// The model file is known by device, inode, size, modification and change
// times, which a stat reads at no cost. Its content hash is taken when an entry
// is written; it is read again only when the stat differs (a copy, a restore),
// so an unchanged file is never read twice, and a file that was copied but not
// changed keeps its entry.
//
// A graph is written into a temporary directory, flushed and renamed, record
// last, so a crash leaves either the old entry or none. Files of an entry are
// never written once named: a stale entry is unlinked, not rewritten, so a
// process that still maps it keeps reading the old bytes. One lock file per
// entry keeps two processes starting together from writing it at once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"

struct stat;

namespace kavo_embedder_lib::ml {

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
    // options and the CPU, and the graph and data files have the recorded
    // sizes; else nothing. A model file that only changed its stat is hashed
    // once and the record brought up to date.
    std::optional<std::string> saved_graph();
    // Forgets the entry, so that the next start saves the graph again.
    void discard();
    // Makes an empty directory for the runtime to write the new graph into,
    // and returns where the graph goes; its data file is DATA_FILE beside it.
    kavo::Result<std::string> prepare_pending();
    // Removes what prepare_pending() made and the runtime wrote.
    void drop_pending();
    // Makes the pending graph the entry: flush, rename, record.
    kavo::Status commit();

    // The name of a saved graph's data file, in the graph's directory.
    static constexpr const char* DATA_FILE = "model.onnx.data";

private:
    ModelCache(std::string dir, std::string model_path, std::string name, std::string graph_options, int lock_fd);
    using Record = std::map<std::string, std::string>;
    Record record(const struct stat& model, std::uint64_t content_hash, std::uint64_t graph_size,
                  std::uint64_t data_size) const;

    std::string dir_;
    std::string model_path_;
    std::string legacy_graph_path_;  // an earlier format's single-file graph
    std::string entry_dir_;
    std::string record_path_;
    std::string pending_dir_;
    std::string graph_options_;
    int lock_fd_;
};

}  // namespace kavo_embedder_lib::ml
