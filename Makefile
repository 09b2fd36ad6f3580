# The README's commands. Thin wrappers over scripts/ and CMake.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
include versions.env
# Reference packages that tests and benchmarks compare against.
export KAVO_NODE_TOOLS ?= tokenizers@$(TOKENIZERS_VERSION) onnxruntime-node@$(ORT_VERSION) openai@$(OPENAI_NODE_VERSION) cohere-ai@$(COHERE_NODE_VERSION)

.PHONY: setup build run test bench demo clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKAVO_WERROR=ON >/dev/null
	cmake --build $(BUILD_DIR)

run: build
	bash scripts/run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure

bench:
	KAVO_SETUP_BENCH=1 bash scripts/setup
	bash scripts/bench

demo: build
	bash scripts/demo

clean:
	rm -rf $(BUILD_DIR)
