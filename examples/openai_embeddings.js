// Embeddings from kavo_embedderd with the official OpenAI SDK for Node.js:
// only the base URL changes.
//
//   npm install openai
//   KAVO_EMBEDDERD_URL=http://127.0.0.1:8092/v1 node examples/openai_embeddings.js
const { OpenAI } = require("openai");

async function main() {
  const client = new OpenAI({
    baseURL: process.env.KAVO_EMBEDDERD_URL || "http://127.0.0.1:8092/v1",
    apiKey: "unused", // the daemon checks no key, but the SDK insists on one
  });

  const { data, model, usage } = await client.embeddings.create({
    model: "bge-small-en-v1.5",
    input: ["The cat sat on the mat.", "A cat was sitting on the mat."],
  });

  // The vectors are L2-normalised: their dot product is their cosine similarity.
  const [a, b] = data.map((item) => item.embedding);
  const cosine = a.reduce((sum, x, i) => sum + x * b[i], 0);
  console.log(JSON.stringify({ model, dimensions: a.length, prompt_tokens: usage.prompt_tokens, cosine }));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
