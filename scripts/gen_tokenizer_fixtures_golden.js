#!/usr/bin/env node
// Writes golden encodings for the tokenizer tests by running the reference tokenizer library
// (npm `tokenizers`, version pinned below) as a black box over a fixed corpus.
// Usage: NODE_PATH=/usr/local/lib/kavo-node-tools/node_modules node scripts/gen_tokenizer_fixtures_golden.js
// Output: tests/fixtures/tokenizers/golden/<name>.json, one file per tokenizer variant.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { CORPUS, PAIRS, BATCHES } = require('./gen_tokenizer_fixtures_corpus.js');

const PINNED = '0.23.2';
const ROOT = path.resolve(__dirname, '..');
const FIX = path.join(ROOT, 'tests', 'fixtures', 'tokenizers');

function referenceVersion() {
  const pkg = require.resolve('tokenizers/package.json');
  return JSON.parse(fs.readFileSync(pkg, 'utf8')).version;
}

// Variants differ from their base file only in the truncation and padding blocks.
const VARIANTS = [
  { name: 'bge_plain', base: 'bge/tokenizer.json', truncation: null, padding: null, without_specials: true },
  { name: 'bge_right16_batchlongest', base: 'bge/tokenizer.json',
    truncation: { direction: 'Right', max_length: 16, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: 'BatchLongest', direction: 'Right', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 0, pad_token: '[PAD]' } },
  { name: 'bge_left12_fixed20', base: 'bge/tokenizer.json',
    truncation: { direction: 'Left', max_length: 12, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: { Fixed: 20 }, direction: 'Left', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 1, pad_token: '[PAD]' } },
  { name: 'bge_onlyfirst20_multiple8', base: 'bge/tokenizer.json',
    truncation: { direction: 'Right', max_length: 20, strategy: 'OnlyFirst', stride: 0 },
    padding: { strategy: 'BatchLongest', direction: 'Right', pad_to_multiple_of: 8, pad_id: 0, pad_type_id: 0, pad_token: '[PAD]' } },
  { name: 'bge_onlysecond20', base: 'bge/tokenizer.json',
    truncation: { direction: 'Right', max_length: 20, strategy: 'OnlySecond', stride: 0 }, padding: null },
  { name: 'bge_right512', base: 'bge/tokenizer.json',
    truncation: { direction: 'Right', max_length: 512, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: 'BatchLongest', direction: 'Right', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 0, pad_token: '[PAD]' } },
  { name: 'unigram_plain', base: 'unigram/tokenizer.json', truncation: null, padding: null, without_specials: true },
  { name: 'unigram_right16_batchlongest', base: 'unigram/tokenizer.json',
    truncation: { direction: 'Right', max_length: 16, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: 'BatchLongest', direction: 'Right', pad_to_multiple_of: null, pad_id: 1, pad_type_id: 0, pad_token: '<pad>' } },
  { name: 'unigram_left11_fixed24_multiple5', base: 'unigram/tokenizer.json',
    truncation: { direction: 'Left', max_length: 11, strategy: 'LongestFirst', stride: 0 },
    padding: { strategy: { Fixed: 24 }, direction: 'Right', pad_to_multiple_of: 5, pad_id: 1, pad_type_id: 0, pad_token: '<pad>' } },
];

function pack(e) {
  return { ids: e.getIds(), type_ids: e.getTypeIds(), attention_mask: e.getAttentionMask() };
}

async function attempt(fn) {
  try {
    return await fn();
  } catch (err) {
    return { error: String(err && err.message ? err.message : err) };
  }
}

function padTarget(padding, longest) {
  let target = padding.strategy.Fixed !== undefined ? padding.strategy.Fixed : longest;
  const k = padding.pad_to_multiple_of;
  if (k && target % k !== 0) target += k - (target % k);
  return target;
}

async function runVariant(v) {
  const base = JSON.parse(fs.readFileSync(path.join(FIX, v.base), 'utf8'));
  base.truncation = v.truncation;
  base.padding = v.padding;
  const tok = Tokenizer.fromString(JSON.stringify(base));
  const out = { reference: `tokenizers@${PINNED}`, base: v.base, truncation: v.truncation, padding: v.padding, cases: [] };

  for (const text of CORPUS) {
    out.cases.push({ kind: 'single', add_special_tokens: true, inputs: [text],
                     expected: [await attempt(async () => pack(await tok.encode(text)))] });
  }
  for (const [a, b] of PAIRS) {
    out.cases.push({ kind: 'pair', add_special_tokens: true, inputs: [[a, b]],
                     expected: [await attempt(async () => pack(await tok.encode(a, b)))] });
  }
  if (v.without_specials) {
    for (const text of CORPUS.slice(0, 12)) {
      out.cases.push({ kind: 'single', add_special_tokens: false, inputs: [text],
                       expected: [await attempt(async () => pack(await tok.encode(text, null, { addSpecialTokens: false })))] });
    }
    for (const [a, b] of PAIRS.slice(0, 6)) {
      out.cases.push({ kind: 'pair', add_special_tokens: false, inputs: [[a, b]],
                       expected: [await attempt(async () => pack(await tok.encode(a, b, { addSpecialTokens: false })))] });
    }
  }
  for (const batch of BATCHES) {
    const r = await attempt(async () => (await tok.encodeBatch(batch)).map(pack));
    out.cases.push({ kind: 'batch', add_special_tokens: true, inputs: batch, expected: r.error ? [r] : r });
  }
  // Pair batches: the binding's batch call takes single texts only, so each pair is encoded alone
  // and the reference's own Encoding.pad brings them to the batch target length.
  for (let k = 0; k + 3 <= PAIRS.length; k += 3) {
    const group = PAIRS.slice(k, k + 3);
    const r = await attempt(async () => {
      const encs = [];
      for (const [a, b] of group) encs.push(await tok.encode(a, b));
      if (v.padding) {
        const target = padTarget(v.padding, Math.max(...encs.map((e) => e.getLength())));
        for (const e of encs) {
          e.pad(target, { direction: v.padding.direction.toLowerCase(), padId: v.padding.pad_id,
                          padTypeId: v.padding.pad_type_id, padToken: v.padding.pad_token });
        }
      }
      return encs.map(pack);
    });
    out.cases.push({ kind: 'pair_batch', add_special_tokens: true, inputs: group, expected: r.error ? [r] : r });
  }
  return out;
}

async function main() {
  const version = referenceVersion();
  if (version !== PINNED) {
    console.error(`reference tokenizers is ${version}, expected ${PINNED}`);
    process.exit(1);
  }
  const dir = path.join(FIX, 'golden');
  fs.mkdirSync(dir, { recursive: true });
  for (const v of VARIANTS) {
    const out = await runVariant(v);
    const file = path.join(dir, `${v.name}.json`);
    fs.writeFileSync(file, JSON.stringify(out) + '\n');
    console.log(`wrote ${file}: ${out.cases.length} cases`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
