// Speed figures of the local generation service (issue 4, "Speed"):
//  1. service overhead of one job, submit to "succeeded", with a fake provider that answers at once
//     with a 4 MB image, polling the job tightly (not at the page's 1500 ms), shown beside the fake
//     provider's own time;
//  2. time from spawning the built service to its marker line, on a cold start;
//  3. the check every returned image gets (whole Base64 and signature), on the same 4 MB image.
// The service runs as the host runs it: the built dist/server.js in a child process.
// Usage: npm run bench  (or node bench/job-overhead.mjs [runs])
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkBase64Image } from '../src/images.js';
import { parseJsonParts } from '../src/json-parts.js';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const SERVER = path.join(ROOT, 'dist', 'server.js');
const RUNS = Number(process.argv[2] ?? 30);
const WARMUP = 5;
const COLD_STARTS = 5;
const IMAGE_BYTES = 4 * 1024 * 1024;

if (!fs.existsSync(SERVER)) {
  console.error('dist/server.js is missing: run `npm run build` first');
  process.exit(1);
}
// The run's token, as the host makes one: every request carries it.
const TOKEN = randomBytes(32).toString('hex');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bls-bench-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(p * values.length))];
const ms = (value) => `${value.toFixed(1)} ms`;

// ---- fake provider: a 4 MB image with a PNG head (signature, IHDR), answer prepared once ---------
const image = randomBytes(IMAGE_BYTES);
Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]).copy(image);
const answer = Buffer.from(JSON.stringify({ created: 1, data: [{ b64_json: image.toString('base64') }] }));
const expectedBase64Length = Math.ceil(IMAGE_BYTES / 3) * 4;
const providerTimes = [];
const provider = http.createServer((req, res) => {
  const started = performance.now();
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': answer.length });
    res.end(answer);
    res.on('finish', () => providerTimes.push(performance.now() - started));
  });
});
await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));
const providerUrl = `http://127.0.0.1:${provider.address().port}`;

// ---- the service child ---------------------------------------------------------------------------
function launch(dbPath) {
  const started = performance.now();
  // BENCH_NODE_ARGS adds runtime flags to the service child, e.g. "--cpu-prof --cpu-prof-dir=/tmp/prof".
  const extra = (process.env.BENCH_NODE_ARGS ?? '').split(' ').filter(Boolean);
  const child = spawn(process.execPath, [...extra, '--no-warnings=ExperimentalWarning', SERVER], {
    cwd: path.dirname(SERVER),
    env: { ...process.env, HOST: '127.0.0.1', PORT: '0', BLS_BACKEND_DB: dbPath, BLS_PARENT_WATCH: '1', BLS_SERVICE_TOKEN: TOKEN },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^BLS_BACKEND_URL=(\S+)\n/m.exec(out);
      if (match) resolve({ child, url: match[1], markerMs: performance.now() - started });
    });
    child.on('exit', (code) => reject(new Error(`service exited early (${code})`)));
  });
}
const stop = (child) =>
  new Promise((resolve) => {
    child.on('exit', resolve);
    child.stdin.end(); // end-of-file on standard input: the parent-watch exit
  });

// Cold starts: a fresh database each time; the first launch is the coldest (nothing cached yet).
const coldStarts = [];
for (let i = 0; i < COLD_STARTS; i += 1) {
  const run = await launch(path.join(tmp, `cold-${i}.sqlite`));
  coldStarts.push(run.markerMs);
  await stop(run.child);
}

const service = await launch(path.join(tmp, 'bench.sqlite'));
const api = (pathname, init = {}) => fetch(service.url + pathname, { ...init, headers: { ...init.headers, 'x-brushloom-token': TOKEN } });
const created = await (
  await api('/api/provider-profiles', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'bench', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-2', apiKey: 'sk-bench-0000000000' }),
  })
).json();
const profileId = created.profile.id;

// The provider's own round trip as a client sees it: the same request (with the reference image
// uploaded for an edit), the whole answer read and parsed.
async function directRoundTrip(referenceImage) {
  const started = performance.now();
  let init;
  if (referenceImage) {
    const form = new FormData();
    for (const [name, value] of Object.entries({ model: 'gpt-image-2', prompt: 'bench', n: '1', size: '1024x1024', quality: 'low', output_format: 'png' })) {
      form.append(name, value);
    }
    form.append('image[]', new Blob([referenceImage], { type: 'image/png' }), 'image-1.png');
    init = { method: 'POST', body: form };
  } else {
    init = {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-image-2', prompt: 'bench', n: 1, size: '1024x1024', quality: 'low', output_format: 'png', moderation: 'auto' }),
    };
  }
  const res = await fetch(`${providerUrl}/images/${referenceImage ? 'edits' : 'generations'}`, init);
  const json = JSON.parse(await res.text());
  if (!json.data?.[0]?.b64_json) throw new Error('fake provider answered without an image');
  return performance.now() - started;
}

// One job as the page runs it, with tight polling: submit, poll until "succeeded", read the images.
async function jobRoundTrip(referenceImage) {
  const form = new FormData();
  for (const [name, value] of Object.entries({
    profileId,
    maxRetries: '0',
    prompt: 'bench',
    n: '1',
    size: '1024x1024',
    quality: 'low',
    output_format: 'png',
    moderation: 'auto',
  })) {
    form.append(name, value);
  }
  if (referenceImage) form.append('images', new Blob([referenceImage], { type: 'image/png' }), 'input-1.png');
  const started = performance.now();
  const submitted = await (await api('/api/images/generate', { method: 'POST', body: form })).json();
  let polls = 0;
  for (;;) {
    polls += 1;
    const state = JSON.parse(await (await api(`/api/images/jobs/${submitted.jobId}`)).text());
    if (state.status === 'succeeded') {
      if (state.result.images[0].base64.length !== expectedBase64Length) throw new Error('the image did not come through whole');
      return { totalMs: performance.now() - started, polls };
    }
    if (state.status === 'failed') throw new Error(`job failed: ${state.error}`);
  }
}

// CPU time the service child has used so far (user + system), from /proc: a figure that a busy
// machine disturbs much less than wall-clock times.
const CLOCK_TICKS_PER_SECOND = 100;
function serviceCpuMs() {
  try {
    const fields = fs.readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS_PER_SECOND;
  } catch {
    return NaN;
  }
}

async function measure(referenceImage) {
  let cpuBefore = 0;
  const overheads = [];
  const totals = [];
  const directs = [];
  const polls = [];
  for (let i = 0; i < WARMUP + RUNS; i += 1) {
    const direct = await directRoundTrip(referenceImage);
    if (i === WARMUP) cpuBefore = serviceCpuMs();
    const job = await jobRoundTrip(referenceImage);
    if (i < WARMUP) continue;
    directs.push(direct);
    totals.push(job.totalMs);
    overheads.push(job.totalMs - direct);
    polls.push(job.polls);
  }
  return { overheads, totals, directs, polls, cpuPerJob: (serviceCpuMs() - cpuBefore) / RUNS };
}

providerTimes.length = 0;
const textOnly = await measure(null);
const providerOwn = median(providerTimes.slice(-RUNS));
const edit = await measure(image);

await stop(service.child);
provider.close();

// The returned-image check alone, on the answer as the service holds it (slices of 64 KiB chunks).
const answerChunks = [];
for (let at = 0; at < answer.length; at += 65536) answerChunks.push(answer.subarray(at, at + 65536));
const heldImage = parseJsonParts(answerChunks).data[0].b64_json;
const checkTimes = [];
for (let i = 0; i < WARMUP + RUNS; i += 1) {
  const started = performance.now();
  if (!checkBase64Image(heldImage)) throw new Error('the bench image did not pass the check');
  if (i >= WARMUP) checkTimes.push(performance.now() - started);
}

// The provider's own handling time (request received to answer sent), both scenarios together.
const row = (label, m) =>
  `  ${label}: service overhead ${ms(median(m.overheads))} median, ${ms(percentile(m.overheads, 0.9))} p90` +
  ` | job total ${ms(median(m.totals))} | fake provider round trip ${ms(median(m.directs))}` +
  ` | service CPU per job ${ms(m.cpuPerJob)} | polls per job ${median(m.polls)}`;

console.log(`Job overhead (fake provider answers at once with a ${IMAGE_BYTES / 1048576} MB image; ${RUNS} runs after ${WARMUP} warm-ups; tight polling)`);
console.log(row('text to image        ', textOnly));
console.log(row('edit, one 4 MB input ', edit));
console.log(`  fake provider's own time per request (request received to answer sent): ${ms(providerOwn)} median`);
console.log('  service overhead = job total (submit .. "succeeded" with the image read) minus the direct round trip to the fake provider');
console.log(`  machine load while measuring (1-minute load average, ${os.cpus().length} cores): ${os.loadavg()[0].toFixed(2)}`);
console.log(`Returned-image check (whole Base64 and signature) of the ${IMAGE_BYTES / 1048576} MB image: ${ms(median(checkTimes))} median`);
console.log(`Cold start, spawn to marker line: first ${ms(coldStarts[0])}, median of ${COLD_STARTS} ${ms(median(coldStarts))}`);
