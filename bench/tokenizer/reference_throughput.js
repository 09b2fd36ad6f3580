#!/usr/bin/env node
// Single-thread encode throughput of the reference tokenizer library on the same corpus and file.
// Two ways are timed and the faster is reported: one encode call per text, and one batch call over
// the corpus with the library's parallelism turned off (so the binding's per-call cost is not
// charged to the reference). Prints one JSON line like tokenizer_throughput.
// Usage: TOKENIZERS_PARALLELISM=false node reference_throughput.js <tokenizer.json> <corpus.json> [seconds]
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function timed(budget, pass) {
  await pass();  // warm-up
  let tokens = 0;
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    tokens += await pass();
    passes += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < budget);
  return { tokens, passes, seconds: elapsed, tokens_per_second: tokens / elapsed };
}

async function main() {
  const [file, corpusFile, seconds] = process.argv.slice(2);
  if (process.env.TOKENIZERS_PARALLELISM !== 'false') {
    console.error('set TOKENIZERS_PARALLELISM=false for a single-thread figure');
    process.exit(2);
  }
  const budget = seconds ? Number(seconds) : 3;
  const tok = Tokenizer.fromString(fs.readFileSync(file, 'utf8'));
  const corpus = JSON.parse(fs.readFileSync(corpusFile, 'utf8'));
  const single = await timed(budget, async () => {
    let n = 0;
    for (const text of corpus) n += (await tok.encode(text)).getLength();
    return n;
  });
  const batch = await timed(budget, async () => {
    let n = 0;
    for (const e of await tok.encodeBatch(corpus)) n += e.getLength();
    return n;
  });
  const best = batch.tokens_per_second > single.tokens_per_second ? batch : single;
  best.mode = best === batch ? 'batch' : 'single';
  best.other_tokens_per_second = (best === batch ? single : batch).tokens_per_second;
  console.log(JSON.stringify(best));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
