// Drives velmora-mcp's list tools over stdio, for the large-reply runs of
// list_tools.sh. Two modes:
//   record FILE  calls every tool of CALLS one at a time (twice with its
//                larger arguments) and writes each reply line, as received,
//                to FILE (one "tool args" line, then the reply line), so that
//                two builds' files compare byte for byte;
//   memory TOOL  peak RSS (VmHWM) of one call of TOOL, then of eight at once
//                (the peak reset through clear_refs before each), printed as
//                one line of MiB figures.
// usage: node list_tools.mjs MODE ARG --mcp BIN -- velmora-mcp arguments...
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';

export const CALLS = [
  ['query_apps', {}],
  ['query_pools', {}],
  ['query_vms', {}],
  ['query_vms', { limit: 1000 }],
  ['list_alerts', {}],
  ['list_alerts', { include_dismissed: true }],
  ['query_jobs', {}],
  ['query_jobs', { limit: 1000 }],
  ['query_shares', {}],
  ['query_snapshots', {}],
  ['query_snapshots', { limit: 1000 }],
  ['query_datasets', {}],
  ['query_datasets', { limit: 1000 }],
  ['query_boot_environments', {}],
  ['query_boot_environments', { limit: 1000 }],
  ['query_replications', {}],
  ['query_replications', { limit: 1000 }],
  ['query_snapshot_tasks', {}],
  ['query_snapshot_tasks', { limit: 1000 }],
  ['query_scrub_schedules', {}],
  ['search_app_catalog', {}],
  ['search_app_catalog', { limit: 1000 }],
  ['list_directory_certificates', {}],
  ['query_directory_services', {}],
  ['check_updates', {}],
  ['system_health', {}],
  ['get_scrub_status', {}],
  ['analyze_capacity', {}],
];

const [mode, arg] = process.argv.slice(2, 4);
const sep = process.argv.indexOf('--');
const bin = process.argv[process.argv.indexOf('--mcp') + 1];
const args = process.argv.slice(sep + 1);

const proc = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
const pending = new Map();
let buffered = '';
let nextId = 1;
proc.stdout.setEncoding('utf8');
proc.stdout.on('data', (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, end);
    buffered = buffered.slice(end + 1);
    const id = JSON.parse(line).id;
    const waiter = pending.get(id);
    if (waiter) {
      pending.delete(id);
      waiter(line);
    }
  }
});

function request(method, params) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
}

const call = (name, a) => request('tools/call', { name, arguments: a });
const hwm = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]) / 1024;
const resetPeak = () => writeFileSync(`/proc/${proc.pid}/clear_refs`, '5');

await request('initialize', {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'list-tools', version: '1' },
});
proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');

if (mode === 'record') {
  const out = [];
  for (const [name, a] of CALLS) {
    const line = await call(name, a);
    out.push(`${name} ${JSON.stringify(a)}`, line);
  }
  writeFileSync(arg, out.join('\n') + '\n');
} else if (mode === 'memory') {
  const [name, a] = CALLS.find(([n]) => n === arg);
  const big = CALLS.find(([n, x]) => n === arg && x.limit) ?? [name, a];
  const idle = hwm();
  resetPeak();
  const first = await call(...big);
  const one = hwm();
  resetPeak();
  const lines = await Promise.all(Array.from({ length: 8 }, () => call(...big)));
  const eight = hwm();
  const size = Math.max(first.length, ...lines.map((l) => l.length));
  console.log(`${name.padEnd(28)} idle ${idle.toFixed(0).padStart(4)} MiB  one ${one.toFixed(0).padStart(5)} MiB  eight ${eight.toFixed(0).padStart(5)} MiB  reply line ${size}`);
}
proc.stdin.end();
proc.kill();
