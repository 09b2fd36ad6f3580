// The texts the tokenizer goldens and the tokenizer benchmark run over.
'use strict';

// Deterministic pseudo-random words, so long texts are reproducible without any download.
function lcg(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const WORDS = ('the of and to in is was for on that with as by at from it an be this are which or his had not ' +
  'but were have their one all also its new first after two been more other has people time when they may ' +
  'between who into only during over city most some would world where school such later years under many ' +
  'university national american century states while known used could through government since music system ' +
  'company before part including being however several following state both these high about family number ' +
  'tokenizer embedding reranker vector daemon café naïve résumé Zürich Ångström façade coöperate').split(' ');

function longText(seed, words) {
  const rnd = lcg(seed);
  const out = [];
  for (let i = 0; i < words; i++) {
    let w = WORDS[Math.floor(rnd() * WORDS.length)];
    if (rnd() < 0.08) w = w[0].toUpperCase() + w.slice(1);
    if (rnd() < 0.07) w += ',';
    if (rnd() < 0.05) w += '.';
    out.push(w);
  }
  return out.join(' ');
}

const CORPUS = [
  '',
  ' ',
  '   ',
  '\t\n',
  'Hello, World!',
  'hello ',
  ' hello',
  'hello  world',
  'Héllo naïve café',
  'ΣΑΣ İstanbul ẞ Ω K Å ǅ',
  '中文',
  '这是一个中文句子，用于测试。',
  'x\u{2B820}y',
  'x\u{2B920}y',
  '日本語のテキスト',
  'ｶﾞ ガ',
  '한국어 문장입니다.',
  'นี่คือประโยคภาษาไทย กิ',
  'هذه جملة باللغة العربية.',
  'यह हिंदी में एक वाक्य है। कि',
  'a\u200Bb a\u00ADb a\u000Bb a\u2028b a\u0085b a\u000Cb',
  'zero\u200Dwidth\u200Cjoiner\uFEFFbom\u2060wj',
  'nbsp\u00A0thin\u2009ideographic\u3000narrow\u202Fem\u2003end',
  'control\u0001chars\u001Fand\u007Fdel\u0000nul',
  'tab\tnewline\ncr\r\nlf',
  '[CLS]',
  '[cls]',
  'before [SEP] after[MASK]x',
  '<s>hello</s>',
  'hello <mask> world',
  'a  </s>b',
  '<unk>q<pad>',
  'x'.repeat(100),
  'x'.repeat(101),
  'é'.repeat(100),
  'supercalifragilistic'.repeat(6),
  '😀 👍🏽 👨‍👩‍👧 🇩🇪🇫🇷',
  'qq😀qq',
  'ＡＢＣ ｆｕｌｌｗｉｄｔｈ ﬁ ﬂ ½ ① ㍻ ™ ℃ … Ⅻ ㈱ µ',
  'Ａ\u0301 ﬁ\u0301 \u1E9B\u0323 A\u030A\u0323 e\u0301',
  'unaffable don\'t won\'t it\'s',
  'price: $3.50 (approx.) — 50% off! #deal @home a-b--c',
  'you\'re_ok?? 3.5€ ab123c4½',
  'Mixed CASE WoRdS and UPPERCASE',
  '\u2E42 \u2E43 \u08E2 \u{11C92} \u0560',
  'a\u1DFA\u0301 \u{1E030}\u{1E031} e\u0301\u1DFA \u{1F16D} \u{1F10D} \u{1D1DE}',
  'München über straße Ærøskøbing',
  'The quick brown fox jumps over the lazy dog. 1234567890',
  longText(7, 60),
  longText(11, 400),
  longText(13, 700),
];

const PAIRS = [
  ['what is panda?', 'The giant panda is a bear.'],
  ['', ''],
  ['query', ''],
  ['', 'document only'],
  ['short', longText(17, 40)],
  [longText(19, 40), 'short'],
  [longText(23, 30), longText(29, 20)],
  [longText(31, 10), longText(37, 10)],
  ['Héllo naïve café', '中文 and 日本語'],
  ['hello <mask> world', '<s>x</s>'],
  ['[CLS] literal', 'and [SEP] too'],
  [longText(41, 300), longText(43, 300)],
];

const BATCHES = [
  ['short', 'a somewhat longer text with several words in it', '', 'mid length text'],
  ['Hello, World!', longText(47, 50), '😀', 'ΣΑΣ'],
  [longText(53, 200), 'x', 'hello <mask> world'],
];

module.exports = { CORPUS, PAIRS, BATCHES, longText };
