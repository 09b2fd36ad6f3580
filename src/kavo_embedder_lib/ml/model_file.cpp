/*
 * Gives a model file's size in mebibytes by stat, so 3145728 bytes come out as 3.0.
 */
#include "kavo_embedder_lib/ml/model_file.hpp"

#include <sys/stat.h>

namespace kavo::ml {

std::optional<double> model_file_mebibytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_size) / 1048576.0;
}

}  // namespace kavo::ml
