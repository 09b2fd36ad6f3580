#!/usr/bin/env node
// Writes golden encodings for the tokenizer tests by running the reference tokenizer library
// (npm `tokenizers`, at the version pinned in versions.env) as a black box over a fixed corpus.
// Usage: NODE_PATH=/usr/local/lib/kavo-node-tools/node_modules node scripts/gen_tokenizer_fixtures_golden.js
// Output: tests/fixtures/tokenizers/golden/<name>.json, one file per tokenizer variant.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { CORPUS, PAIRS, BATCHES } = require('./gen_tokenizer_fixtures_corpus.js');

const ROOT = path.resolve(__dirname, '..');
const PINNED = fs.readFileSync(path.join(ROOT, 'versions.env'), 'utf8').match(/^TOKENIZERS_VERSION=(.+)$/m)[1].trim();
const FIX = path.join(ROOT, 'tests', 'fixtures', 'tokenizers');

function referenceVersion() {
  const pkg = require.resolve('tokenizers/package.json');
  return JSON.parse(fs.readFileSync(pkg, 'utf8')).version;
}

// Each variant is its base file with top-level members replaced (`patch`), model members replaced
// (`model_patch`) and pieces appended to a Unigram vocabulary (`vocab_append`).
const TRUNC = (max_length, strategy = 'LongestFirst', direction = 'Right') => ({ direction, max_length, strategy, stride: 0 });
const PAD = (strategy, direction, pad_id, pad_type_id, pad_token, pad_to_multiple_of = null) =>
  ({ strategy, direction, pad_to_multiple_of, pad_id, pad_type_id, pad_token });
const BGE = 'bge/tokenizer.json';
const UNI = 'unigram/tokenizer.json';
const BERT_NORM = { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true };
const split = (pattern, behavior, invert = false) => ({ type: 'Split', pattern, behavior, invert });
const seqPre = (...pretokenizers) => ({ type: 'Sequence', pretokenizers });
const seqNorm = (...normalizers) => ({ type: 'Sequence', normalizers });
const added = (content, id, opts = {}) => Object.assign(
  { id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: false }, opts);
const BGE_SPECIALS = JSON.parse(fs.readFileSync(path.join(FIX, BGE), 'utf8')).added_tokens;
const UNI_SPECIALS = JSON.parse(fs.readFileSync(path.join(FIX, UNI), 'utf8')).added_tokens;
const BYTE_PIECES = [];
for (let b = 0; b < 256; b++) BYTE_PIECES.push([`<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`, -30.0]);

const VARIANTS = [
  // The shipped pipelines with the truncation and padding the daemon meets.
  { name: 'bge_plain', base: BGE, patch: {}, without_specials: true },
  { name: 'bge_right16_batchlongest', base: BGE,
    patch: { truncation: TRUNC(16), padding: PAD('BatchLongest', 'Right', 0, 0, '[PAD]') } },
  { name: 'bge_left12_fixed20', base: BGE,
    patch: { truncation: TRUNC(12, 'LongestFirst', 'Left'), padding: PAD({ Fixed: 20 }, 'Left', 0, 1, '[PAD]') } },
  { name: 'bge_onlyfirst20_multiple8', base: BGE,
    patch: { truncation: TRUNC(20, 'OnlyFirst'), padding: PAD('BatchLongest', 'Right', 0, 0, '[PAD]', 8) } },
  { name: 'bge_onlysecond20', base: BGE, patch: { truncation: TRUNC(20, 'OnlySecond') } },
  { name: 'bge_right512', base: BGE,
    patch: { truncation: TRUNC(512), padding: PAD('BatchLongest', 'Right', 0, 0, '[PAD]') } },
  { name: 'unigram_plain', base: UNI, patch: {}, without_specials: true },
  { name: 'unigram_right16_batchlongest', base: UNI,
    patch: { truncation: TRUNC(16), padding: PAD('BatchLongest', 'Right', 1, 0, '<pad>') } },
  { name: 'unigram_left11_fixed24_multiple5', base: UNI,
    patch: { truncation: TRUNC(11, 'LongestFirst', 'Left'), padding: PAD({ Fixed: 24 }, 'Right', 1, 0, '<pad>', 5) } },
  { name: 'unigram_onlyfirst_left9', base: UNI, patch: { truncation: TRUNC(9, 'OnlyFirst', 'Left') } },

  // Other components, on the same vocabularies.
  { name: 'wp_nfkc_lowercase_whitespace', base: BGE, components: true,
    patch: { normalizer: seqNorm({ type: 'NFKC' }, { type: 'Lowercase' }), pre_tokenizer: { type: 'Whitespace' } } },
  { name: 'wp_nfkd_stripaccents_strip_replace', base: BGE, components: true,
    patch: { normalizer: seqNorm({ type: 'NFKD' }, { type: 'StripAccents' }, { type: 'Lowercase' },
                                 { type: 'Strip', strip_left: true, strip_right: true },
                                 { type: 'Replace', pattern: { String: '-' }, content: ' ' }, { type: 'NFC' }),
             pre_tokenizer: { type: 'WhitespaceSplit' } } },
  { name: 'wp_nfd_bert_keepcase', base: BGE, components: true,
    patch: { normalizer: seqNorm({ type: 'NFD' },
               { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: false, lowercase: false }) } },
  { name: 'wp_punctuation_digits', base: BGE, components: true,
    patch: { pre_tokenizer: seqPre({ type: 'WhitespaceSplit' }, { type: 'Punctuation', behavior: 'Contiguous' },
                                   { type: 'Digits', individual_digits: true }) } },
  { name: 'wp_split_regex', base: BGE, components: true,
    patch: { pre_tokenizer: seqPre(split({ Regex: '\\s+' }, 'Removed'), split({ Regex: '[\\p{P}\\p{S}]' }, 'Isolated'),
                                   { type: 'Digits', individual_digits: false }) } },
  { name: 'wp_split_merged', base: BGE, components: true,
    patch: { pre_tokenizer: seqPre({ type: 'WhitespaceSplit' }, split({ String: '-' }, 'MergedWithPrevious'),
                                   split({ Regex: '[.,!?]' }, 'MergedWithNext'), split({ String: "'" }, 'Contiguous')) } },
  { name: 'wp_split_invert', base: BGE, components: true,
    patch: { pre_tokenizer: split({ Regex: '\\p{L}+|\\p{N}+|[^\\s\\p{L}\\p{N}]+' }, 'Removed', true) } },
  { name: 'wp_raw_split_spaces', base: BGE, components: true,
    patch: { normalizer: null, pre_tokenizer: split({ Regex: '\\s+' }, 'Removed') } },
  { name: 'wp_empty_regex_matches', base: BGE, components: true,
    patch: { normalizer: seqNorm(BERT_NORM, { type: 'Replace', pattern: { Regex: 'b*' }, content: '-' }),
             pre_tokenizer: seqPre({ type: 'WhitespaceSplit' }, split({ Regex: '(?=[aeiou])' }, 'Isolated'),
                                   split({ Regex: 'n*' }, 'MergedWithPrevious'), split({ Regex: 't?' }, 'MergedWithNext')) } },
  { name: 'wp_split_gpt2_regex', base: BGE, components: true,
    patch: { normalizer: { type: 'Lowercase' },
             pre_tokenizer: split({ Regex: "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+" }, 'Isolated') } },
  { name: 'wp_replace_regexes', base: BGE, components: true,
    patch: { normalizer: seqNorm(BERT_NORM, { type: 'Replace', pattern: { Regex: '\\d{2,3}' }, content: ' 7 ' },
                                 { type: 'Replace', pattern: { Regex: '^\\s+|\\s+$' }, content: '' },
                                 { type: 'Replace', pattern: { Regex: '(?:ab|a)c?' }, content: 'q' },
                                 { type: 'Replace', pattern: { Regex: 'x+?' }, content: 'y' },
                                 { type: 'Replace', pattern: { Regex: 'e(?=l)|o(?!n)' }, content: '0' },
                                 { type: 'Replace', pattern: { Regex: '[^\\x00-\\x7F\\u00e9]' }, content: '#' }) } },
  { name: 'wp_bert_processing', base: BGE, components: true, without_specials: true,
    patch: { post_processor: { type: 'BertProcessing', sep: ['[SEP]', 102], cls: ['[CLS]', 101] } } },
  { name: 'wp_roberta_processing_trunc', base: BGE, components: true, without_specials: true,
    patch: { post_processor: { type: 'RobertaProcessing', sep: ['[SEP]', 102], cls: ['[CLS]', 101], trim_offsets: true, add_prefix_space: false },
             truncation: TRUNC(14) } },
  { name: 'wp_sequence_processing_none', base: BGE, components: true, without_specials: true,
    patch: { post_processor: { type: 'Sequence', processors: [{ type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
             JSON.parse(fs.readFileSync(path.join(FIX, BGE), 'utf8')).post_processor] } } },
  { name: 'wp_no_post_processor_trunc_pad', base: BGE, components: true, without_specials: true,
    patch: { post_processor: null, truncation: TRUNC(10), padding: PAD('BatchLongest', 'Left', 0, 3, '[PAD]', 4) } },
  { name: 'wp_added_tokens', base: BGE, components: true,
    patch: { added_tokens: BGE_SPECIALS.concat([
      added('[NEW]', 30522, { normalized: true }), added('hello', 7592, { single_word: true }),
      added('world', 2088, { lstrip: true, rstrip: true }), added('<mask>', 30523, { lstrip: true, special: true }),
      added('café', 30524, { normalized: true }), added('ab', 30525), added('abc', 30526, { single_word: true }),
      added('', 30527)]) } },
  { name: 'uni_metaspace_first', base: UNI, components: true,
    patch: { pre_tokenizer: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true } } },
  { name: 'uni_metaspace_never_nosplit', base: UNI, components: true,
    patch: { pre_tokenizer: seqPre({ type: 'WhitespaceSplit' }, { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'never', split: false }) } },
  { name: 'uni_metaspace_legacy', base: UNI, components: true,
    patch: { pre_tokenizer: seqPre({ type: 'WhitespaceSplit' }, { type: 'Metaspace', replacement: '\u2581', add_prefix_space: true }) } },
  { name: 'uni_precompiled_only_roberta', base: UNI, components: true, without_specials: true,
    normalizer_first_only: true,
    patch: { post_processor: { type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true, add_prefix_space: true } } },
  { name: 'uni_nmt_nfkc_prepend', base: UNI, components: true,
    patch: { normalizer: seqNorm({ type: 'Nmt' }, { type: 'NFKC' }, { type: 'Replace', pattern: { String: ' ' }, content: '\u2581' },
                                 { type: 'Prepend', prepend: '\u2581' }),
             pre_tokenizer: null } },
  { name: 'uni_byte_fallback', base: UNI, components: true, model_patch: { byte_fallback: true }, vocab_append: BYTE_PIECES },
  { name: 'uni_byte_fallback_partial', base: UNI, components: true, model_patch: { byte_fallback: true },
    vocab_append: BYTE_PIECES.filter((_, b) => b !== 0xA8 && b !== 0x9F) },
];

function buildDefinition(v) {
  const def = JSON.parse(fs.readFileSync(path.join(FIX, v.base), 'utf8'));
  for (const [k, val] of Object.entries(v.patch || {})) def[k] = val;
  if (v.normalizer_first_only) def.normalizer = def.normalizer.normalizers[0];
  for (const [k, val] of Object.entries(v.model_patch || {})) def.model[k] = val;
  if (v.vocab_append) def.model.vocab = def.model.vocab.concat(v.vocab_append);
  return def;
}

// Type ids and masks are single digits in practice: written as digit strings to keep files small.
const digits = (a) => (a.every((v) => v >= 0 && v <= 9) ? a.join('') : a);
function pack(e) {
  return { ids: e.getIds(), type_ids: digits(e.getTypeIds()), attention_mask: digits(e.getAttentionMask()) };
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
  const def = buildDefinition(v);
  const tok = Tokenizer.fromString(JSON.stringify(def));
  const padding = def.padding;
  const out = { reference: `tokenizers@${PINNED}`, base: v.base, patch: v.patch || {}, model_patch: v.model_patch || {},
                vocab_append: v.vocab_append || [], normalizer_first_only: !!v.normalizer_first_only, cases: [] };
  const pairs = v.components ? PAIRS.slice(0, 8) : PAIRS;

  for (const [i, text] of CORPUS.entries()) {
    out.cases.push({ kind: 'single', add_special_tokens: true, inputs: [i],
                     expected: [await attempt(async () => pack(await tok.encode(text)))] });
  }
  for (const [i, [a, b]] of pairs.entries()) {
    out.cases.push({ kind: 'pair', add_special_tokens: true, inputs: [i],
                     expected: [await attempt(async () => pack(await tok.encode(a, b)))] });
  }
  if (v.without_specials) {
    for (const [i, text] of CORPUS.slice(0, 12).entries()) {
      out.cases.push({ kind: 'single', add_special_tokens: false, inputs: [i],
                       expected: [await attempt(async () => pack(await tok.encode(text, null, { addSpecialTokens: false })))] });
    }
    for (const [i, [a, b]] of PAIRS.slice(0, 6).entries()) {
      out.cases.push({ kind: 'pair', add_special_tokens: false, inputs: [i],
                       expected: [await attempt(async () => pack(await tok.encode(a, b, { addSpecialTokens: false })))] });
    }
  }
  for (const [i, batch] of BATCHES.entries()) {
    const r = await attempt(async () => (await tok.encodeBatch(batch)).map(pack));
    out.cases.push({ kind: 'batch', add_special_tokens: true, inputs: [i], expected: r.error ? [r] : r });
  }
  // Pair batches: the binding's batch call takes single texts only, so each pair is encoded alone
  // and the reference's own Encoding.pad brings them to the batch target length.
  for (let k = 0; k + 3 <= pairs.length; k += 3) {
    const group = pairs.slice(k, k + 3);
    const r = await attempt(async () => {
      const encs = [];
      for (const [a, b] of group) encs.push(await tok.encode(a, b));
      if (padding) {
        const target = padTarget(padding, Math.max(...encs.map((e) => e.getLength())));
        for (const e of encs) {
          e.pad(target, { direction: padding.direction.toLowerCase(), padId: padding.pad_id,
                          padTypeId: padding.pad_type_id, padToken: padding.pad_token });
        }
      }
      return encs.map(pack);
    });
    out.cases.push({ kind: 'pair_batch', add_special_tokens: true, inputs: [k, k + 1, k + 2], expected: r.error ? [r] : r });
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
  // Cases name their inputs by index: "single" into texts, "pair" and "pair_batch" into pairs,
  // "batch" into batches.
  fs.writeFileSync(path.join(FIX, 'golden_inputs.json'), JSON.stringify({ texts: CORPUS, pairs: PAIRS, batches: BATCHES }) + '\n');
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
