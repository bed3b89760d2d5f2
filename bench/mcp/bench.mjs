// Stdio benchmark: measures velmora-mcp (against the simulated appliance)
// next to floors measured in the same run, through one raw JSON-lines client
// that is the same for every server:
//   - canned: a C server answering every line at once with a canned reply
//     (the pipe's floor for a call answered in memory);
//   - direct: a minimal Beast client making the same middleware calls as the
//     tool straight to the simulator (the floor for a call that goes there);
//   - sdk-baseline: a minimal TypeScript-SDK server with one trivial tool.
// Servers and floors alternate over several rounds; the report gives each
// figure next to its floor and the ratio.
//
// usage: node bench.mjs --mcp BIN --canned BIN --direct BIN --url URL --ca CA_FILE --key-file FILE
//          [--user admin] [--rounds 3] [--calls 400] [--warmup 50] [--starts 4] [--big 5] [--no-sdk]
// Nothing here asserts on time; a failed call or a dead server stops the run.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { createInterface } from 'node:readline';

const kProtocolVersion = '2025-06-18';
const kConcurrency = 8;
const kReplyTimeoutMs = 60_000;

const { values: opt } = parseArgs({
  options: {
    mcp: { type: 'string' },
    canned: { type: 'string' },
    direct: { type: 'string' },
    url: { type: 'string' },
    ca: { type: 'string' },
    'key-file': { type: 'string' },
    user: { type: 'string', default: 'admin' },
    rounds: { type: 'string', default: '3' },
    calls: { type: 'string', default: '400' },
    warmup: { type: 'string', default: '50' },
    starts: { type: 'string', default: '4' },
    big: { type: 'string', default: '5' },
    'no-sdk': { type: 'boolean', default: false },
  },
});
for (const name of ['mcp', 'canned', 'direct', 'url', 'ca', 'key-file']) {
  if (!opt[name]) {
    console.error(`bench.mjs: --${name} is required`);
    process.exit(2);
  }
}
const rounds = Number(opt.rounds);
const calls = Number(opt.calls);
const warmup = Number(opt.warmup);
const starts = Number(opt.starts);
const bigCalls = Number(opt.big);

// ---- process figures from /proc (Linux) ----

// CPU time (ns) and context switches summed over the live threads of pid.
function procUsage(pid) {
  let cpuNs = 0;
  let switches = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      cpuNs += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      switches += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      switches += Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return { cpuNs, switches };
}

function statusKiB(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : null;
}

// Starts a new peak-RSS window for pid (VmHWM restarts from VmRSS).
function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// ---- the JSON-lines client ----

// One child process spoken to as newline-delimited JSON-RPC. The same code
// drives every server, so its own cost is the same on all sides.
class LineClient {
  constructor(command, args) {
    this.pending = new Map();
    this.nextId = 1;
    this.buffered = '';
    this.stderr = '';
    this.proc = spawn(command, args, {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: process.env.HOME ?? '/' },
    });
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => this.onData(chunk));
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-4096);
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(({ code, signal }) => {
      const why = new Error(`${command} exited (code ${code}, signal ${signal}); stderr:\n${this.stderr}`);
      for (const { reject } of this.pending.values()) reject(why);
      this.pending.clear();
    });
  }

  get pid() {
    return this.proc.pid;
  }

  onData(chunk) {
    this.buffered += chunk;
    let end;
    while ((end = this.buffered.indexOf('\n')) >= 0) {
      const line = this.buffered.slice(0, end);
      this.buffered = this.buffered.slice(end + 1);
      if (line.trim() === '') continue;
      const message = JSON.parse(line);
      const waiter = message.id !== undefined ? this.pending.get(message.id) : undefined;
      if (!waiter) continue; // notifications and server requests are not part of the workload
      this.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${JSON.stringify(message.error)}`));
      else waiter.resolve(message.result);
    }
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no reply within ${kReplyTimeoutMs} ms`));
      }, kReplyTimeoutMs);
      this.pending.set(id, { method, resolve, reject, timer });
      this.proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    });
  }

  notify(method, params) {
    this.proc.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, params })}\n`);
  }

  // Ends standard input and waits for the exit; a server that lingers is
  // stopped with SIGTERM.
  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGTERM'), 5000);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    if (code !== 0 && signal !== 'SIGTERM') {
      throw new Error(`server ended with code ${code}, signal ${signal}; stderr:\n${this.stderr}`);
    }
  }
}

// The direct middleware client: one job a line, one answer a line.
class DirectClient {
  constructor() {
    this.proc = spawn(opt.direct, ['--url', opt.url, '--ca', opt.ca, '--key-file', opt['key-file'], '--user', opt.user], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }

  async run(callsOfRound, n) {
    this.proc.stdin.write(`${JSON.stringify({ calls: callsOfRound, n })}\n`);
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the direct client ended');
    return JSON.parse(value);
  }

  close() {
    this.proc.stdin.end();
  }
}

const now = () => process.hrtime.bigint();
const ms = (from, to) => Number(to - from) / 1e6;

// Spawns a server and takes it through the handshake to its first tools/list
// answer; returns the client, the milliseconds that took and the RSS then.
async function start(server) {
  const t0 = now();
  const client = new LineClient(server.command, server.args);
  await client.request('initialize', {
    protocolVersion: kProtocolVersion,
    capabilities: {},
    clientInfo: { name: 'velmora-bench', version: '1.0.0' },
  });
  client.notify('notifications/initialized');
  const { tools } = await client.request('tools/list', {});
  const elapsed = ms(t0, now());
  const names = new Set(tools.map((t) => t.name));
  for (const [tool] of server.tools) {
    if (!names.has(tool)) throw new Error(`${server.label} does not list ${tool}`);
  }
  return { client, elapsed, rssKiB: statusKiB(client.pid, 'VmRSS') };
}

async function callOnce(client, tool, args) {
  const t0 = now();
  const result = await client.request('tools/call', { name: tool, arguments: args });
  const elapsed = ms(t0, now());
  if (result.isError) throw new Error(`${tool} failed: ${JSON.stringify(result.content)}`);
  return elapsed;
}

async function sequential(client, tool, args, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await callOnce(client, tool, args));
  return out;
}

// n calls with kConcurrency of them in flight at any time; calls per second.
async function concurrent(client, tool, args, n) {
  let issued = 0;
  const worker = async () => {
    while (issued < n) {
      issued++;
      await callOnce(client, tool, args);
    }
  };
  const t0 = now();
  await Promise.all(Array.from({ length: kConcurrency }, worker));
  return n / (ms(t0, now()) / 1000);
}

// Sequential calls with the server's CPU and context switches per call.
async function measuredSequential(client, tool, args, n) {
  const u0 = procUsage(client.pid);
  const samples = await sequential(client, tool, args, n);
  const u1 = procUsage(client.pid);
  return { samples, cpuUs: (u1.cpuNs - u0.cpuNs) / 1e3 / n, switches: (u1.switches - u0.switches) / n };
}

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : undefined;
}
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

// ---- the workload ----

const poolFields = ['id', 'name', 'guid', 'path', 'status', 'status_code', 'status_detail', 'healthy', 'warning',
  'size', 'allocated', 'free', 'freeing', 'fragmentation', 'size_str', 'allocated_str', 'free_str', 'is_upgraded',
  'autotrim', 'scan', 'topology', 'expand'];
const capacityFields = ['used', 'available', 'usedbysnapshots', 'usedbydataset', 'usedbychildren', 'compression',
  'compressratio', 'dedup', 'quota', 'refquota', 'encryption', 'keystatus'];
const bulkFilters = [['type', 'in', ['FILESYSTEM', 'VOLUME']], ['pool', '=', 'bulk']];
// The middleware calls the tools make, in their order.
const directCalls = {
  query_pools: [{ method: 'pool.query', params: [[], { select: poolFields, extra: { is_upgraded: true } }] }],
  datasets: (limit) => [
    {
      method: 'pool.dataset.query',
      params: [bulkFilters, { select: ['name', 'encrypted'],
        extra: { retrieve_children: false, properties: ['encryption'], retrieve_user_props: false } }],
    },
    {
      method: 'pool.dataset.query',
      params: [bulkFilters, { extra: { retrieve_children: false, properties: capacityFields, retrieve_user_props: false },
        limit, order_by: ['-used.parsed'] }],
    },
  ],
};
const bigSizes = [500, 1000]; // dataset limits: about 4 MiB and 8 MiB of middleware reply

const baselineScript = fileURLToPath(new URL('./baseline-server.mjs', import.meta.url));
const canned = { label: 'canned', command: opt.canned, args: [], tools: [['tasks_list', {}]] };
const sdk = { label: 'sdk-baseline', command: process.execPath, args: [baselineScript], tools: [['ping', {}]] };
const ours = {
  label: 'velmora-mcp',
  command: opt.mcp,
  args: ['--velmora-url', opt.url, '--api-user', opt.user, '--api-key-file', opt['key-file'], '--tls-ca', opt.ca],
  tools: [['tasks_list', {}], ['query_pools', {}]],
};
const servers = opt['no-sdk'] ? [canned, ours] : [canned, sdk, ours];

const stats = new Map(servers.map((s) => [s.label, { startup: [], idleRss: [], fig: new Map() }]));
const put = (label, key, ...values) => {
  const fig = stats.get(label).fig;
  if (!fig.has(key)) fig.set(key, []);
  fig.get(key).push(...values);
};
const get = (label, key) => stats.get(label)?.fig.get(key) ?? [];

async function measureServer(server) {
  const s = stats.get(server.label);
  for (let i = 0; i < starts; i++) {
    const { client, elapsed, rssKiB } = await start(server);
    s.startup.push(elapsed);
    if (rssKiB !== null) s.idleRss.push(rssKiB);
    await client.close();
  }
  const { client } = await start(server);
  for (const [tool, args] of server.tools) {
    await sequential(client, tool, args, warmup);
    const seq = await measuredSequential(client, tool, args, calls);
    put(server.label, `${tool} seq`, ...seq.samples);
    put(server.label, `${tool} cpu`, seq.cpuUs);
    put(server.label, `${tool} switches`, seq.switches);
    put(server.label, `${tool} x8`, await concurrent(client, tool, args, calls));
  }
  if (server === ours) {
    for (const limit of bigSizes) {
      const args = { pool: 'bulk', limit };
      await callOnce(client, 'query_datasets', args);
      resetPeak(client.pid);
      const big = await measuredSequential(client, 'query_datasets', args, bigCalls);
      put(server.label, `datasets ${limit}`, ...big.samples);
      put(server.label, `datasets ${limit} cpu`, big.cpuUs);
      put(server.label, `datasets ${limit} peak`, statusKiB(client.pid, 'VmHWM'));
    }
  }
  await client.close();
}

async function measureDirect(direct) {
  await direct.run(directCalls.query_pools, warmup);
  const r = await direct.run(directCalls.query_pools, calls);
  put('direct', 'query_pools seq', ...r.ms);
  put('direct', 'query_pools cpu', r.cpuUs / calls);
  for (const limit of bigSizes) {
    await direct.run(directCalls.datasets(limit), 1);
    const b = await direct.run(directCalls.datasets(limit), bigCalls);
    put('direct', `datasets ${limit}`, ...b.ms);
    put('direct', `datasets ${limit} bytes`, b.bytes);
  }
}

stats.set('direct', { startup: [], idleRss: [], fig: new Map() });
const direct = new DirectClient();
const loadBefore = loadavg()[0];
const order = [...servers, 'direct'];
for (let r = 0; r < rounds; r++) {
  // Alternate the order so drift in the machine hits every side.
  const round = r % 2 === 0 ? order : [...order].reverse();
  for (const item of round) {
    if (item === 'direct') await measureDirect(direct);
    else await measureServer(item);
  }
  process.stderr.write(`round ${r + 1}/${rounds} done\n`);
}
direct.close();

// ---- report ----

const fmt = (x, digits = 3) => (x === undefined || x === null || Number.isNaN(x) ? 'n/a' : x.toFixed(digits));
const pad = (text, width) => String(text).padEnd(width);
const line = (cells) => console.log(cells.map((c, i) => pad(c, [34, 14, 14, 9, 22][i] ?? 10)).join(' ').trimEnd());
const mib = (bytes) => bytes / (1 << 20);

console.log(`stdio MCP benchmark: ${rounds} rounds, ${calls} calls per tool and mode per round, ${warmup} warm-up ` +
  `calls, ${bigCalls} large-reply calls per size; protocol ${kProtocolVersion}`);
console.log(`load average ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, on ${cpus().length} CPUs`);
console.log();
line(['figure', 'velmora-mcp', 'floor', 'ratio', 'goal']);
const ratioRow = (name, o, f, goal, digits = 3) => line([name, fmt(o, digits), fmt(f, digits), fmt(o / f, 2), goal]);

ratioRow('tasks_list seq p50 ms (canned)', median(get(ours.label, 'tasks_list seq')),
  median(get('canned', 'tasks_list seq')), 'ratio <= 1.5');
ratioRow('tasks_list x8 calls/s (canned)', median(get(ours.label, 'tasks_list x8')),
  median(get('canned', 'tasks_list x8')), 'ratio >= 0.5', 0);
ratioRow('tasks_list CPU us/call (canned)', median(get(ours.label, 'tasks_list cpu')),
  median(get('canned', 'tasks_list cpu')), 'ours <= 20', 1);
ratioRow('tasks_list switches/call (canned)', median(get(ours.label, 'tasks_list switches')),
  median(get('canned', 'tasks_list switches')), '', 2);
ratioRow('query_pools seq p50 ms (direct)', median(get(ours.label, 'query_pools seq')),
  median(get('direct', 'query_pools seq')), 'ratio <= 1.25');
ratioRow('query_pools CPU us/call (direct)', median(get(ours.label, 'query_pools cpu')),
  median(get('direct', 'query_pools cpu')), 'ours <= 200', 1);
ratioRow('query_pools x8 calls/s', median(get(ours.label, 'query_pools x8')), undefined, '', 0);

const own = {};
for (const limit of bigSizes) {
  const bytes = get('direct', `datasets ${limit} bytes`)[0];
  const o = median(get(ours.label, `datasets ${limit}`));
  const d = median(get('direct', `datasets ${limit}`));
  own[limit] = { o, d, bytes };
  console.log();
  console.log(`query_datasets limit ${limit}: middleware reply ${fmt(mib(bytes), 2)} MiB`);
  ratioRow('  p50 ms (direct)', o, d, '');
  line(['  own ms per MiB of reply', fmt((o - d) / mib(bytes), 2), '', '', 'ours <= 10']);
  line(['  CPU ms/call', fmt(median(get(ours.label, `datasets ${limit} cpu`)) / 1000, 1)]);
  const peak = Math.max(...get(ours.label, `datasets ${limit} peak`)) / 1024;
  const idle = median(stats.get(ours.label).idleRss) / 1024;
  line(['  peak RSS MiB / reply MiB', fmt(peak, 1), fmt(mib(bytes), 2), fmt(peak / mib(bytes), 2), 'ratio <= 4']);
  line(['  peak RSS over idle / reply', fmt(peak - idle, 1), fmt(mib(bytes), 2), fmt((peak - idle) / mib(bytes), 2)]);
}
{
  const [a, b] = bigSizes.map((l) => own[l]);
  console.log();
  line(['twice the reply: time ratio', fmt(b.o / a.o, 2), fmt(b.d / a.d, 2), '', 'ours <= 2.2']);
  line(['twice the reply: own-time ratio', fmt((b.o - b.d) / (a.o - a.d), 2)]);
}

console.log();
line(['start-up and memory', 'velmora-mcp', 'sdk-baseline', 'ratio', 'goal']);
const so = stats.get(ours.label);
const sb = stats.get(sdk.label);
const sc = stats.get(canned.label);
if (sb) {
  ratioRow('start-up to tools/list p50 ms', median(so.startup), median(sb.startup), 'about 0.1 or less', 1);
  ratioRow('idle RSS MiB', median(so.idleRss) / 1024, median(sb.idleRss) / 1024, 'about 0.13 or less', 1);
  ratioRow('ping seq p50 ms (sdk) vs tasks_list', median(get(ours.label, 'tasks_list seq')),
    median(get(sdk.label, 'ping seq')), '');
  ratioRow('ping x8 calls/s (sdk) vs tasks_list', median(get(ours.label, 'tasks_list x8')),
    median(get(sdk.label, 'ping x8')), '', 0);
} else {
  line(['start-up to tools/list p50 ms', fmt(median(so.startup), 1)]);
  line(['idle RSS MiB', fmt(median(so.idleRss) / 1024, 1)]);
}
line(['canned: start-up ms, idle RSS MiB', fmt(median(sc.startup), 1), fmt(median(sc.idleRss) / 1024, 1)]);
