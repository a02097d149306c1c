// The ONNX Runtime side of encoder_vs_onnxruntime.py: loads the encoder with onnxruntime-node
// (installed by that script into a scratch folder), predicts, writes the output.
//
// usage: node encoder_onnxruntime.mjs NODE_MODULES_PARENT MODEL THREADS RUNS INPUT OUT
// Prints one JSON line with the same fields as coreml_encoder_bench.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [scratch, modelPath, threadsText, runsText, inputPath, outPath] = process.argv.slice(2);
const ort = createRequire(join(scratch, 'package.json'))('onnxruntime-node');
const threads = Number(threadsText);
const runs = Number(runsText);

const bytes = readFileSync(inputPath);
const mel = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
const feeds = { mel: new ort.Tensor('float32', mel, [1, mel.length / 128, 128]) };

let t0 = performance.now();
const session = await ort.InferenceSession.create(modelPath, {
  intraOpNumThreads: threads,
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
});
const loadMs = performance.now() - t0;
t0 = performance.now();
let result = await session.run(feeds);
const firstMs = performance.now() - t0;
const times = [];
const cpu0 = process.cpuUsage();
for (let r = 0; r < runs; ++r) {
  t0 = performance.now();
  result = await session.run(feeds);
  times.push(performance.now() - t0);
}
const cpu = process.cpuUsage(cpu0);
times.sort((a, b) => a - b);
const out = result.encoded.data;
writeFileSync(outPath, Buffer.from(out.buffer, out.byteOffset, out.byteLength));
const peakMib = process.resourceUsage().maxRSS / 1024;
console.log(JSON.stringify({
  load_ms: +loadMs.toFixed(1),
  first_ms: +firstMs.toFixed(1),
  median_ms: +(times.length ? times[times.length >> 1] : firstMs).toFixed(2),
  cpu_ms: +(runs > 0 ? (cpu.user + cpu.system) / 1000 / runs : 0).toFixed(1),
  peak_mib: Math.round(peakMib),
  threads,
}));
