// JSON-RPC embed and rerank against kavo_embedderd with Node's built-in fetch.
//
//   node examples/jsonrpc_client.mjs [BASE_URL]
//
// BASE_URL defaults to $KAVO_EMBEDDERD_BASE_URL, else http://127.0.0.1:8092.
const baseUrl = (process.argv[2] ?? process.env.KAVO_EMBEDDERD_BASE_URL ?? "http://127.0.0.1:8092").replace(/\/$/, "");
const texts = ["The cat sat on the mat.", "A cat was sitting on the mat."];
const query = "What do cats eat?";
const docs = [
  { id: "food", text: "Cats are carnivores and eat mostly meat." },
  { id: "sleep", text: "Cats sleep for up to sixteen hours a day." },
  { id: "stocks", text: "Stock markets fell sharply on Monday." },
];

async function call(method, params) {
  const response = await fetch(`${baseUrl}/rpc`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  if (!response.ok) throw new Error(`${method} failed: HTTP ${response.status}`);
  const answer = await response.json();
  // JSON-RPC errors come with HTTP 200.
  if (answer.error) throw new Error(`${method} failed: ${answer.error.code} ${answer.error.message}`);
  return answer.result;
}

// An int8 vector carries a scale: each element is value * scale / 127.
const toFloats = (e) => (e.precision === "int8" ? e.values.map((v) => (v * e.scale) / 127) : e.values);

const dot = (a, b) => a.reduce((sum, x, i) => sum + x * b[i], 0);
const cosine = (a, b) => dot(a, b) / Math.sqrt(dot(a, a) * dot(b, b));

try {
  for (const quality of [2, 1]) { // small fp32, small int8
    const result = await call("embed", { texts, quality });
    const [a, b] = result.embeddings.map(toFloats);
    console.log(`embed quality ${quality}: model ${result.model}, precision ${result.precision}, ` +
                `${result.embeddings.length} vectors of ${a.length} values`);
    console.log("  first values of text 1:", a.slice(0, 4).map((x) => x.toFixed(4)).join(" "));
    console.log(`  cosine(text 1, text 2) = ${cosine(a, b).toFixed(4)}`);
  }

  const hits = await call("rerank", { query, docs, top_k: 3 });
  console.log(`rerank "${query}", best first:`);
  hits.forEach((hit, i) => {
    const text = docs.find((d) => d.id === hit.id).text;
    console.log(`  ${i + 1}. ${hit.score.toFixed(4).padStart(8)}  ${hit.id}: ${text}`);
  });
} catch (err) {
  console.error(`error: ${err.message}${err.cause ? ` (${err.cause.message})` : ""}`);
  process.exit(1);
}
