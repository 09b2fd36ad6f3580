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
// difference makes the entry stale. It also holds the size and content hash
// of the graph and of the data file, taken when they were written: an entry
// whose files differ from them is damaged, and is discarded.
//
// The model file is known by device, inode, size, modification and change
// times, which a stat reads at no cost. Its content hash is taken when an entry
// is written; it is read again only when the stat differs (a copy, a restore),
// so an unchanged file is never read twice, and a file that was copied but not
// changed keeps its entry.
//
// Nothing of an entry is trusted that another user could have placed: the
// directory must be ours and writable by nobody else (or sticky, as /tmp),
// every file and directory of an entry must be ours and not a link, and files
// are created only under fresh random names that must not exist yet, so a
// link planted in the directory is never followed.
//
// A graph is written into a temporary directory, flushed, its record written,
// and then renamed into place, so a crash leaves either a whole entry, a record
// without a graph (stale), or temporary names that the next start for that
// model removes. Files of an entry are read-only and never written once named:
// a stale entry is unlinked, not rewritten, so a process that still maps it
// keeps reading the old bytes. One lock file per entry keeps two processes
// starting together from writing it at once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/os/unique_fd.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/content_hash.hpp"

struct stat;

namespace kavo::ml {

// Why ModelCache::open gave no cache.
struct CacheOpenError {
    // The directory itself may not be used (another user's, or writable by
    // others without the sticky bit): the same for every model.
    bool directory_refused = false;
    // Its file system is full (the lock file could not be made).
    bool no_space = false;
    kavo::Error error;
};

// What the cache holds for a model.
struct CacheLookup {
    enum class State {
        Usable,   // graph_path may be loaded; its data file is checked by check_data()
        Missing,  // no entry, or one for another model file, runtime, options or CPU
        Damaged,  // an entry whose files are not what was written (why says how)
    };
    State state = State::Missing;
    std::string graph_path;
    std::string why;
};

class ModelCache {
public:
    // The entry for the model, with its lock held until the object goes. The
    // directory is created when missing. graph_options names the session
    // options that change the optimised graph.
    static kavo::Result<ModelCache, CacheOpenError> open(const std::string& dir, const std::string& model_path,
                                                         std::string graph_options);
    ModelCache(ModelCache&&) noexcept;
    ModelCache& operator=(ModelCache&&) = delete;
    ~ModelCache();

    // The saved graph when its record matches the model, the runtime, the
    // options and the CPU, and the graph file has the recorded size and hash
    // and the data file the recorded size. A model file that only changed its
    // stat is hashed once and the record brought up to date.
    CacheLookup saved_graph();
    // The data file of the graph saved_graph() found has the recorded hash.
    // It reads the whole file; the runtime may load the graph meanwhile.
    kavo::Status check_data() const;
    // Forgets the entry, so that the next start saves the graph again.
    void discard();
    // Whether the cache's file system has room for another graph of the
    // model: at least the model file's size free.
    bool has_room() const;
    // Makes an empty directory under a fresh name for the runtime to write the
    // new graph into, and returns where the graph goes; its data file is
    // DATA_FILE beside it.
    kavo::Result<std::string> prepare_pending();
    // Removes what prepare_pending() and commit() made and the runtime wrote.
    void drop_pending();
    // Makes the pending graph the entry: flush, hash, record, rename.
    kavo::Status commit();
    // A write of the cache failed because its file system is full.
    bool out_of_space() const { return out_of_space_; }

    // The name of a saved graph's data file, in the graph's directory.
    static constexpr const char* DATA_FILE = "model.onnx.data";

private:
    ModelCache(std::string dir, kavo::os::UniqueFd dir_fd, std::string model_path, std::string name,
               std::string graph_options, kavo::os::UniqueFd lock_fd);
    using Record = std::map<std::string, std::string>;
    Record record(const struct stat& model, std::uint64_t content_hash) const;
    kavo::Error os_fail(const std::string& what, const std::string& path, int err);
    void remove_leftovers();
    kavo::Status write_record(const Record& r);

    std::string dir_;
    kavo::os::UniqueFd dir_fd_;
    std::string model_path_;
    std::string name_;
    std::string graph_options_;
    kavo::os::UniqueFd lock_fd_;   // holds the entry's lock while open
    std::string pending_name_;     // the pending graph's directory, in dir_
    std::uint64_t data_size_ = 0;  // what check_data() expects
    std::uint64_t data_hash_ = 0;
    bool out_of_space_ = false;
};

}  // namespace kavo::ml
