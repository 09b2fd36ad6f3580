#!/usr/bin/env bash
# Tokenizer throughput, ours against the reference library, single thread, same corpus and files.
# Usage: bench/tokenizer/run.sh [build_dir] [seconds per measurement]
# The build directory must be configured with -DKAVO_BUILD_BENCH=ON; the target is built here.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
SECONDS_PER_RUN=${2:-3}
export NODE_PATH=${NODE_PATH:-/usr/local/lib/kavo-node-tools/node_modules}

cmake --build "$BUILD" --target tokenizer_throughput >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node "$ROOT/bench/tokenizer/make_corpus.js" >"$tmp/corpus.json"

field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

printf '%-10s %16s %16s %8s\n' pipeline "ours tok/s" "reference tok/s" ratio
for pipeline in bge unigram; do
  file="$ROOT/tests/fixtures/tokenizers/$pipeline/tokenizer.json"
  ours=$("$BUILD/bench/tokenizer/tokenizer_throughput" "$file" "$tmp/corpus.json" "$SECONDS_PER_RUN")
  ref=$(TOKENIZERS_PARALLELISM=false RAYON_NUM_THREADS=1 node "$ROOT/bench/tokenizer/reference_throughput.js" \
        "$file" "$tmp/corpus.json" "$SECONDS_PER_RUN")
  o=$(field "$ours" tokens_per_second)
  r=$(field "$ref" tokens_per_second)
  ratio=$(/usr/bin/python3 -c "print(f'{$o / $r:.2f}x')")
  printf '%-10s %16.0f %16.0f %8s\n' "$pipeline" "$o" "$r" "$ratio"
done
