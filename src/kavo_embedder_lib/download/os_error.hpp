#pragma once
// Operating-system error texts for the download module's messages.
#include "common/os_error.hpp"

namespace kavo_embedder_lib::download {

using kavo::os_error_text;

}  // namespace kavo_embedder_lib::download
