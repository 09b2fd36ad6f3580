#!/usr/bin/env node
// Writes the benchmark corpus (a JSON array of strings) to stdout: the golden corpus plus
// generated texts of mixed lengths, deterministic from fixed seeds.
'use strict';
const path = require('path');
const { CORPUS, PAIRS, longText } = require(path.join(__dirname, '..', '..', 'scripts', 'gen_tokenizer_fixtures_corpus.js'));

const texts = [...CORPUS];
for (const [a, b] of PAIRS) texts.push(a, b);
for (let seed = 1; seed <= 400; seed++) texts.push(longText(1000 + seed, 5 + ((seed * 37) % 120)));
process.stdout.write(JSON.stringify(texts));
