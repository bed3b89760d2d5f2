// Stdio latency benchmark: drives velmora-mcp (against the simulated
// appliance) and a minimal TypeScript-SDK server with one trivial tool
// through the same raw JSON-lines client, alternating the two over several
// rounds, and prints velmora-mcp's figures as ratios to the baseline's.
//
// usage: node bench.mjs --mcp BIN --url URL --ca CA_FILE --key-file FILE
//          [--user admin] [--rounds 5] [--calls 400] [--warmup 50] [--starts 4]
// Nothing here asserts on time; a failed call or a dead server stops the run.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const kProtocolVersion = '2025-06-18';
const kConcurrency = 8;
const kReplyTimeoutMs = 30_000;

const { values: opt } = parseArgs({
  options: {
    mcp: { type: 'string' },
    url: { type: 'string' },
    ca: { type: 'string' },
    'key-file': { type: 'string' },
    user: { type: 'string', default: 'admin' },
    rounds: { type: 'string', default: '5' },
    calls: { type: 'string', default: '400' },
    warmup: { type: 'string', default: '50' },
    starts: { type: 'string', default: '4' },
  },
});
for (const name of ['mcp', 'url', 'ca', 'key-file']) {
  if (!opt[name]) {
    console.error(`bench.mjs: --${name} is required`);
    process.exit(2);
  }
}
const rounds = Number(opt.rounds);
const calls = Number(opt.calls);
const warmup = Number(opt.warmup);
const starts = Number(opt.starts);

// One child process spoken to as newline-delimited JSON-RPC. The same code
// drives both servers, so its own cost is the same on both sides.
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

  // Peak resident set size in KiB, or null where /proc is not available.
  peakRssKiB() {
    try {
      const status = readFileSync(`/proc/${this.pid}/status`, 'utf8');
      const m = /^VmHWM:\s+(\d+) kB/m.exec(status);
      return m ? Number(m[1]) : null;
    } catch {
      return null;
    }
  }

  // Ends standard input and waits for the exit; a server that lingers is
  // stopped with SIGTERM.
  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGTERM'), 5000);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    if (code !== 0) throw new Error(`server ended with code ${code}, signal ${signal}; stderr:\n${this.stderr}`);
  }
}

const now = () => process.hrtime.bigint();
const ms = (from, to) => Number(to - from) / 1e6;

// Spawns a server and takes it through the handshake to its first tools/list
// answer; returns the client and the milliseconds that took.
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
  return { client, elapsed };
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

// n calls with kConcurrency of them in flight at any time.
async function concurrent(client, tool, args, n) {
  const out = [];
  let issued = 0;
  const worker = async () => {
    while (issued < n) {
      issued++;
      out.push(await callOnce(client, tool, args));
    }
  };
  await Promise.all(Array.from({ length: kConcurrency }, worker));
  return out;
}

function percentile(samples, p) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

const baselineScript = fileURLToPath(new URL('./baseline-server.mjs', import.meta.url));
const servers = [
  {
    label: 'sdk-baseline',
    command: process.execPath,
    args: [baselineScript],
    tools: [['ping', {}]],
  },
  {
    label: 'velmora-mcp',
    command: opt.mcp,
    args: ['--velmora-url', opt.url, '--api-user', opt.user, '--api-key-file', opt['key-file'], '--tls-ca', opt.ca],
    tools: [
      ['tasks_list', {}],
      ['query_pools', {}],
    ],
  },
];

const stats = new Map(servers.map((s) => [s.label, { startup: [], rss: [], latency: new Map() }]));
const latencyOf = (label, tool, mode) => {
  const byKey = stats.get(label).latency;
  const key = `${tool} ${mode}`;
  if (!byKey.has(key)) byKey.set(key, []);
  return byKey.get(key);
};

async function measureRound(server) {
  const s = stats.get(server.label);
  for (let i = 0; i < starts; i++) {
    const { client, elapsed } = await start(server);
    s.startup.push(elapsed);
    await client.close();
  }
  const { client, elapsed } = await start(server);
  s.startup.push(elapsed);
  for (const [tool, args] of server.tools) await sequential(client, tool, args, warmup);
  for (const [tool, args] of server.tools) {
    latencyOf(server.label, tool, 'seq').push(...(await sequential(client, tool, args, calls)));
    latencyOf(server.label, tool, `x${kConcurrency}`).push(...(await concurrent(client, tool, args, calls)));
  }
  const rss = client.peakRssKiB();
  if (rss !== null) s.rss.push(rss);
  await client.close();
}

const loadBefore = loadavg()[0];
for (let r = 0; r < rounds; r++) {
  // Alternate which server goes first so drift in the machine hits both.
  const order = r % 2 === 0 ? servers : [...servers].reverse();
  for (const server of order) await measureRound(server);
  process.stderr.write(`round ${r + 1}/${rounds} done\n`);
}

// Report.
const [base, ours] = servers;
const fmt = (x, digits = 3) => (x === undefined || x === null ? 'n/a' : x.toFixed(digits));
const pad = (text, width) => String(text).padEnd(width);
const row = (cells, widths) => cells.map((c, i) => pad(c, widths[i])).join('  ').trimEnd();
const widths = [13, 12, 5, 8, 10, 9];

console.log(`stdio MCP benchmark: ${rounds} rounds, ${calls} calls per tool and mode per round, ` +
  `${warmup} warm-up calls, protocol ${kProtocolVersion}`);
// Other work on the machine moves the tails most; show how busy it was.
console.log(`load average ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after, on ${cpus().length} CPUs`);
console.log();
console.log(row(['server', 'tool', 'mode', 'calls', 'median ms', 'p99 ms'], widths));
for (const server of servers) {
  for (const [key, samples] of stats.get(server.label).latency) {
    const [tool, mode] = key.split(' ');
    console.log(row([server.label, tool, mode, samples.length, fmt(percentile(samples, 0.5)),
      fmt(percentile(samples, 0.99))], widths));
  }
}
console.log();
console.log(row(['server', 'start-ups', 'start-up median ms', 'start-up p99 ms', 'peak RSS MiB'], [13, 10, 19, 16, 12]));
for (const server of servers) {
  const s = stats.get(server.label);
  const rss = s.rss.length ? Math.max(...s.rss) / 1024 : null;
  console.log(row([server.label, s.startup.length, fmt(percentile(s.startup, 0.5), 1),
    fmt(percentile(s.startup, 0.99), 1), fmt(rss, 1)], [13, 10, 19, 16, 12]));
}

console.log();
console.log(`ratios ${ours.label} / ${base.label} (goal: at most 0.50 for per-call latency and start-up)`);
const [baseTool] = base.tools[0];
for (const mode of ['seq', `x${kConcurrency}`]) {
  const b = latencyOf(base.label, baseTool, mode);
  for (const [tool] of ours.tools) {
    const o = latencyOf(ours.label, tool, mode);
    console.log(`  ${pad(`${tool} ${mode}`, 16)} median ${fmt(percentile(o, 0.5) / percentile(b, 0.5), 2)}` +
      `   p99 ${fmt(percentile(o, 0.99) / percentile(b, 0.99), 2)}`);
  }
}
const sb = stats.get(base.label);
const so = stats.get(ours.label);
console.log(`  ${pad('start-up', 16)} median ${fmt(percentile(so.startup, 0.5) / percentile(sb.startup, 0.5), 2)}` +
  `   p99 ${fmt(percentile(so.startup, 0.99) / percentile(sb.startup, 0.99), 2)}`);
if (sb.rss.length && so.rss.length) {
  console.log(`  ${pad('peak RSS', 16)} ${fmt(Math.max(...so.rss) / Math.max(...sb.rss), 2)}`);
}
