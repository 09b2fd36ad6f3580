// The optimised-graph cache: vectors from a saved graph against the model
// file's, entries that must be saved again, and a cache that cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/model_cache.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "kavo_embedder_lib/ml/scoring_graph.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kavo::ml::EmbeddingGraph;
using kavo::ml::ModelCache;
using kavo::ml::ScoringGraph;
using kavo::ml::SessionSettings;

using ml_test::NO_SPLIT;
using ml_test::TEXTS;

namespace {

using kavo_test::TempDir;
using kavo_test::write_file;

SessionSettings with_cache(const fs::path& dir) {
    SessionSettings s;
    // Both settings helpers use one thread, so a difference in bits between a cached and a plain
    // load cannot come from the thread count.
    s.intra_op_threads = 1;
    s.model_cache_dir = dir.string();
    // Saving is done by a separate program, and this is its path. Tests replace it to see what
    // happens when saving fails.
    s.graph_saver = KAVO_GRAPH_SAVER;
    return s;
}

SessionSettings without_cache() {
    SessionSettings s;
    s.intra_op_threads = 1;
    return s;
}

// The bits of every output value of one load, and whether it came from a saved graph.
struct Loaded {
    // Held as integers so that comparing two loads is exact for every value.
    std::vector<std::uint32_t> bits;
    bool from_saved = false;
};

Loaded embed(const std::string& model, const SessionSettings& s) {
    auto g = EmbeddingGraph::load(model, s);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    // The failure is already recorded, so the empty result only keeps the code below from using a
    // graph that is not there.
    if (!g) return {};
    auto tokens = ml_test::make_tokens(TEXTS);
    auto got = (*g)->run(tokens, NO_SPLIT);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    std::vector<float> flat;
    if (got)
        for (const auto& v : *got) flat.insert(flat.end(), v.begin(), v.end());
    return {ml_test::bits(flat), (*g)->from_saved_graph()};
}

// The counterpart of embed for scoring graphs, with the same signature so that one case table can
// hold either. Scores already come as one flat list and need no joining.
Loaded score(const std::string& model, const SessionSettings& s) {
    auto g = ScoringGraph::load(model, s);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    if (!g) return {};
    auto tokens = ml_test::make_tokens(TEXTS);
    auto got = (*g)->score(tokens, NO_SPLIT);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return {got ? ml_test::bits(got->values) : std::vector<std::uint32_t>{}, (*g)->from_saved_graph()};
}

std::vector<fs::path> files_with(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    // Iterating over a missing directory throws. A cache directory that was never created simply
    // counts as having no files.
    if (!fs::exists(dir)) return out;
    // Directories are matched as well as files, which entries_in relies on, since a saved graph is
    // a directory ending in .graph.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) out.push_back(e.path());
    return out;
}

// Each saved graph is a directory with the graph and its data file.
std::vector<fs::path> entries_in(const fs::path& dir) {
    auto out = files_with(dir, ".graph");
    for (const auto& e : out) {
        EXPECT_TRUE(fs::is_regular_file(e / "model.onnx")) << e;
        EXPECT_TRUE(fs::is_regular_file(e / ModelCache::DATA_FILE)) << e;
    }
    return out;
}

}  // namespace

TEST(ModelCache, SavedGraphsGiveTheModelFilesVectorsBitForBit) {
    struct Case {
        std::string graph;
        std::function<Loaded(const std::string&, const SessionSettings&)> load;
    };
    // The runtime saves the repacked weights of the 24-wide graph at offsets
    // that are not 64-byte aligned; where the CPU's kernels need that, the
    // saver's check refuses the graph (or the check crashes the saver) and it
    // is saved again without them.
    const std::vector<Case> cases = {
        {"hidden_and_pooled.onnx", embed}, {"embeddings_second.onnx", embed},
        {"no_type_ids.onnx", embed},       {"int8.onnx", embed},
        {"reranker.onnx", score},
    };
    // All the models share one cache directory, so the count below also shows that saving one
    // model's graph leaves the others' entries in place.
    TempDir cache;
    std::size_t saved_entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        const std::string model = ml_test::unit_graph(c.graph);
        const Loaded plain = c.load(model, without_cache());
        ASSERT_FALSE(plain.bits.empty());
        // The first load finds no entry for this model and saves one; the second finds it there.
        const Loaded saving = c.load(model, with_cache(cache.path()));
        const Loaded saved = c.load(model, with_cache(cache.path()));
        // The load that saves the graph loads it back, so both run it.
        EXPECT_TRUE(saving.from_saved);
        EXPECT_TRUE(saved.from_saved);
        // The count goes up once per case, so the second load must not have added another entry.
        // gtest evaluates the argument once, which makes the increment safe inside the macro.
        EXPECT_EQ(entries_in(cache.path()).size(), ++saved_entries);
        EXPECT_EQ(saving.bits, plain.bits);
        EXPECT_EQ(saved.bits, plain.bits);
    }
    // Each entry has exactly one record beside it, and no temporary files stay behind after the
    // saves.
    EXPECT_EQ(files_with(cache.path(), ".key").size(), saved_entries);
    EXPECT_TRUE(files_with(cache.path(), ".tmp").empty());
}

TEST(ModelCache, DamagedOrStaleEntriesAreSavedAgain) {
    struct Case {
        std::string what;
        // Takes the entry's directory and its record file, and spoils one of them in place.
        std::function<void(const fs::path& entry, const fs::path& record)> damage;
    };
    const auto data = [](const fs::path& e) { return e / ModelCache::DATA_FILE; };
    const auto graph = [](const fs::path& e) { return e / "model.onnx"; };
    const std::vector<Case> cases = {
        {"truncated data file",
         [&](const fs::path& e, const fs::path&) { fs::resize_file(data(e), fs::file_size(data(e)) / 2); }},
        {"data file zeroed, same size",
         [&](const fs::path& e, const fs::path&) { write_file(data(e), std::string(fs::file_size(data(e)), '\0')); }},
        {"entry replaced by a link to a copy of itself",
         [&](const fs::path& e, const fs::path&) {
             // The copy's name ends in ".graph-copy", so entries_in does not count it as a second
             // entry.
             const fs::path copy = e.string() + "-copy";
             fs::copy(e, copy);
             fs::remove_all(e);
             // The files behind the link are whole and correct, so the entry can be refused only
             // for being a link.
             fs::create_directory_symlink(copy, e);
         }},
        {"graph overwritten, same size",
         [&](const fs::path& e, const fs::path&) {
             // The size stays the same, so a check of file sizes alone would accept this graph.
             write_file(graph(e), std::string(fs::file_size(graph(e)), '\x5a'));
         }},
        {"graph missing", [&](const fs::path& e, const fs::path&) { fs::remove(graph(e)); }},
        {"data file missing", [&](const fs::path& e, const fs::path&) { fs::remove(data(e)); }},
        {"record from another runtime",
         [](const fs::path&, const fs::path& r) {
             // Only the runtime line changes and the others are written back as they were, so
             // nothing else in the record can cause the refusal.
             std::ifstream in(r);
             std::string text, line;
             while (std::getline(in, line)) text += (line.starts_with("runtime=") ? "runtime=0.0.1" : line) + "\n";
             // Closed first because write_file opens the same path again.
             in.close();
             write_file(r, text);
         }},
        {"record unreadable", [](const fs::path&, const fs::path& r) { write_file(r, "\x01\x02 not a record"); }},
    };
    const std::string model = ml_test::unit_graph("hidden_and_pooled.onnx");
    const Loaded plain = embed(model, without_cache());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so damage from one cannot affect the next.
        TempDir cache;
        embed(model, with_cache(cache.path()));
        const auto graphs = entries_in(cache.path());
        const auto records = files_with(cache.path(), ".key");
        ASSERT_EQ(graphs.size(), 1u);
        ASSERT_EQ(records.size(), 1u);
        // Sizes and record are taken while the entry is still whole, as the reference for what the
        // second save must restore.
        const auto graph_size = fs::file_size(graphs[0] / "model.onnx");
        const auto data_size = fs::file_size(graphs[0] / ModelCache::DATA_FILE);
        const std::string record = kavo_test::read_file(records[0]);
        c.damage(graphs[0], records[0]);
        // Saved again: the same record, whole files, and a graph that runs.
        const Loaded again = embed(model, with_cache(cache.path()));
        // This flag is true both for a reused entry and for one just saved again, so it cannot
        // show that the damage was repaired. The record and file checks below do that.
        EXPECT_TRUE(again.from_saved);
        EXPECT_EQ(again.bits, plain.bits);
        // The record must come back byte for byte, so it may hold nothing that changes from one
        // save to the next, such as the time of saving.
        EXPECT_EQ(kavo_test::read_file(records[0]), record);
        ASSERT_EQ(entries_in(cache.path()).size(), 1u);
        // The old path still works because an entry saved again for the same model keeps its name.
        EXPECT_EQ(fs::file_size(graphs[0] / "model.onnx"), graph_size);
        EXPECT_EQ(fs::file_size(graphs[0] / ModelCache::DATA_FILE), data_size);
        // The overwritten graph had the right size, so only its content can show that it was
        // replaced.
        EXPECT_NE(kavo_test::read_file(graphs[0] / "model.onnx"), std::string(graph_size, '\x5a'));
        // One more load shows that the repaired entry can be used by a later start, not just by
        // the load that saved it.
        const Loaded after = embed(model, with_cache(cache.path()));
        EXPECT_TRUE(after.from_saved);
        EXPECT_EQ(after.bits, plain.bits);
    }
}

TEST(ModelCache, ModelFileIsKnownByItsStatThenByItsContent) {
    // The entry's own logic, on a stand-in model and graph (no runtime needed
    // beyond its version for the record).
    ASSERT_TRUE(kavo::ml::ort_environment().has_value());
    TempDir dir;
    const fs::path model = dir.path() / "models" / "m.onnx";
    fs::create_directories(model.parent_path());
    write_file(model, "weights-one");
    // Goes through the order a save needs: open the cache, prepare the pending entry, write graph
    // and data file, then commit. An ASSERT in here leaves only the lambda, so the test itself
    // goes on after a failure.
    const auto commit = [&] {
        auto cache = ModelCache::open((dir.path() / "cache").string(), model.string(), "opts");
        ASSERT_TRUE(cache.has_value()) << cache.error().error.message();
        auto pending = cache->prepare_pending();
        ASSERT_TRUE(pending.has_value()) << pending.error().message();
        write_file(*pending, "graph");
        // The pending path names the graph file, and the data file belongs in the same directory.
        write_file(fs::path(*pending).parent_path() / ModelCache::DATA_FILE, "weights");
        ASSERT_TRUE(cache->commit().has_value());
    };
    // The cache is opened anew on every call, so each answer comes from the model file as it is
    // now and not from an earlier look at it.
    const auto saved = [&](const std::string& opts = "opts") {
        auto cache = ModelCache::open((dir.path() / "cache").string(), model.string(), opts);
        EXPECT_TRUE(cache.has_value());
        return cache && cache->saved_graph().state == kavo::ml::CacheLookup::State::Usable;
    };
    const auto set_mtime = [&](long sec) {
        // The two entries are the access and modification times. The change time cannot be set
        // this way: the system moves it to the present on each call, which the loop further down
        // depends on.
        const struct timespec t[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), t, 0), 0);
    };
    set_mtime(1000);
    commit();
    EXPECT_TRUE(saved());
    // The entry belongs to the options it was saved with; the same model under other options does
    // not match.
    EXPECT_FALSE(saved("other options"));
    // Touched, same bytes: the content hash keeps the entry.
    set_mtime(2000);
    EXPECT_TRUE(saved());
    // Rewritten in place with the same size and the old time: the change
    // time and then the content say it is another model. The change time
    // moves in clock ticks, so touch until it has moved.
    struct stat before {};
    ASSERT_EQ(::stat(model.c_str(), &before), 0);
    // "weights-one" and "weights-two" are both 11 bytes long, so the size gives nothing away.
    write_file(model, "weights-two");
    // Each pass puts the old modification time back, which also updates the change time. The loop
    // ends once that differs from the value taken before the rewrite.
    for (struct stat now{};; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        set_mtime(2000);
        ASSERT_EQ(::stat(model.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
    }
    EXPECT_FALSE(saved());
    // Another size.
    commit();
    // The commit just above made the entry match "weights-two" again, so the refusal below comes
    // from this write, which grows the file from 11 to 13 bytes.
    write_file(model, "weights-three");
    EXPECT_FALSE(saved());
}

TEST(ModelCache, UnusableCacheDirectoryLoadsTheModelFile) {
    TempDir dir;
    // A regular file stands where a parent directory is needed, so the cache directory cannot be
    // created. Unlike permission bits, this also stops a test run as root.
    write_file(dir.path() / "a-file", "x");
    const std::string model = ml_test::unit_graph("hidden_and_pooled.onnx");
    const Loaded plain = embed(model, without_cache());
    kavo::Counter fallbacks;
    SessionSettings s = with_cache(dir.path() / "a-file" / "cache");
    // The settings hold only a pointer, so the counter has to outlive the loads that use it.
    s.cache_fallbacks = &fallbacks;
    const Loaded got = embed(model, s);
    EXPECT_FALSE(got.from_saved);
    EXPECT_EQ(got.bits, plain.bits);
    // The vectors are right either way; the counter is what shows that the load did without the
    // cache, and it goes up once per load.
    EXPECT_EQ(fallbacks.value(), 1u);

    // A model that cannot load fails as it would without the cache, and is no fallback.
    s.model_cache_dir = (dir.path() / "cache").string();
    // This cache directory can be created, so the missing model is the only thing wrong.
    auto missing = EmbeddingGraph::load((dir.path() / "missing.onnx").string(), s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("Failed to load ONNX model from"), std::string::npos);
    EXPECT_TRUE(entries_in(dir.path() / "cache").empty());
    // Still 1 from the first load: the counter is for loads that succeed without the cache, not
    // for models that fail with or without it.
    EXPECT_EQ(fallbacks.value(), 1u);
}

TEST(ModelCache, WithoutAWorkingSaverTheModelFileLoads) {
    const std::string model = ml_test::unit_graph("hidden_and_pooled.onnx");
    const Loaded plain = embed(model, without_cache());
    // Among these are a path where no program exists and a program that starts but exits with a
    // failure. The outcome must be the same for each.
    for (const std::string saver : {"", "/nonexistent/kavo_embedderd_graph_saver", "/bin/false"}) {
        SCOPED_TRACE(saver);
        TempDir cache;
        SessionSettings s = with_cache(cache.path());
        s.graph_saver = saver;
        kavo::Counter fallbacks;
        s.cache_fallbacks = &fallbacks;
        const Loaded got = embed(model, s);
        EXPECT_FALSE(got.from_saved);
        EXPECT_EQ(got.bits, plain.bits);
        EXPECT_EQ(fallbacks.value(), 1u);
        // A failed save leaves neither an entry nor a temporary file, so a later start cannot pick
        // up half a graph.
        EXPECT_TRUE(entries_in(cache.path()).empty());
        EXPECT_TRUE(files_with(cache.path(), ".tmp").empty());
    }
}

TEST(ModelCache, AGraphInUseOutlivesItsEntry) {
    // A session maps its saved graph's data file. Saving the entry again (here
    // because the options changed) must leave that file's bytes alone.
    TempDir cache;
    const std::string model = ml_test::unit_graph("hidden_and_pooled.onnx");
    const Loaded plain = embed(model, without_cache());
    embed(model, with_cache(cache.path()));
    // The entry was saved by the call above. Holding this graph in a variable keeps its session
    // open while the entry is replaced.
    auto in_use = EmbeddingGraph::load(model, with_cache(cache.path()));
    ASSERT_TRUE(in_use.has_value()) << in_use.error().message();
    ASSERT_TRUE((*in_use)->from_saved_graph());

    const auto records = files_with(cache.path(), ".key");
    ASSERT_EQ(records.size(), 1u);
    const std::string record = kavo_test::read_file(records[0]);
    SessionSettings other = with_cache(cache.path());
    // Flipped rather than set to a fixed value, so the options differ whatever the default is.
    other.prepacking = !other.prepacking;
    const Loaded resaved = embed(model, other);
    EXPECT_TRUE(resaved.from_saved);
    // The same record file now has other content, so the entry was really replaced under its old
    // name. Without this check the test could pass with the first entry untouched.
    EXPECT_NE(kavo_test::read_file(records[0]), record);

    auto tokens = ml_test::make_tokens(TEXTS);
    // Runs only after the replacement. Had the mapped data file been rewritten in place, this
    // session would now read other weights.
    auto got = (*in_use)->run(tokens, NO_SPLIT);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<float> flat;
    for (const auto& v : *got) flat.insert(flat.end(), v.begin(), v.end());
    EXPECT_EQ(ml_test::bits(flat), plain.bits);
}
