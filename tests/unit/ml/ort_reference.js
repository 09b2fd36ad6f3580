// Runs one ONNX graph with the onnxruntime-node package, as an independent
// reference for our own binding.
//   node ort_reference.js <request.json> <reply.json>
// request: {"model": path, "threads": n, "inputs": {name: {"dims": [..], "data": [int64 as numbers]}},
//           "outputs": [names]}
// reply:   {name: {"dims": [..], "f32_base64": raw little-endian float32 bytes}}
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [requestPath, replyPath] = process.argv.slice(2);
  const req = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const session = await ort.InferenceSession.create(req.model, {
    intraOpNumThreads: req.threads || 4,
    executionProviders: ['cpu'],
  });
  const feeds = {};
  for (const [name, t] of Object.entries(req.inputs)) {
    feeds[name] = new ort.Tensor('int64', BigInt64Array.from(t.data.map((v) => BigInt(v))), t.dims);
  }
  const results = await session.run(feeds, req.outputs);
  const reply = {};
  for (const name of req.outputs) {
    const t = results[name];
    if (t.type !== 'float32') throw new Error(`output ${name} is ${t.type}`);
    reply[name] = {
      dims: t.dims.map(Number),
      f32_base64: Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength).toString('base64'),
    };
  }
  fs.writeFileSync(replyPath, JSON.stringify(reply));
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
