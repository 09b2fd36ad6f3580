# The README's commands. Thin wrappers over scripts/ and CMake.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
include versions.env
# Reference packages that tests and benchmarks compare against.
export KAVO_NODE_TOOLS ?= tokenizers@$(TOKENIZERS_VERSION) onnxruntime-node@$(ORT_VERSION) openai@$(OPENAI_NODE_VERSION) cohere-ai@$(COHERE_NODE_VERSION)

.PHONY: setup build run test bench demo clean package image test-dist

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

# The Debian package (build/dist/*.deb), linted.
package: build
	KAVO_SETUP_DIST=1 bash scripts/setup
	BUILD_DIR=$(BUILD_DIR) bash scripts/package

# The container image the Kubernetes manifests name, built from the package.
image: package
	BUILD_DIR=$(BUILD_DIR) bash scripts/image

# The package and the image installed and run in clean Debian 12 roots.
test-dist: build
	KAVO_SETUP_DIST=1 bash scripts/setup
	KAVO_BUILD_DIR=$(abspath $(BUILD_DIR)) PYTHONDONTWRITEBYTECODE=1 \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs -s tests/dist

clean:
	rm -rf $(BUILD_DIR)
