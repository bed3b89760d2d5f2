// A short scripted MCP session against velmora-mcp, printing what a user of
// an MCP client would see: the tool list, a few reads, a dry run and a
// destructive call confirmed with its single-use token.
// Usage: node demo/session.mjs LOGFILE <velmora-mcp> [args...]
// The server's log (standard error) goes to LOGFILE.
import { spawn } from 'node:child_process';
import { openSync } from 'node:fs';
import { createInterface } from 'node:readline';

const [logFile, bin, ...args] = process.argv.slice(2);
const child = spawn(bin, args, { stdio: ['pipe', 'pipe', openSync(logFile, 'w')] });
const lines = createInterface({ input: child.stdout });
const waiting = new Map();
let nextId = 1;

lines.on('line', (line) => {
  const msg = JSON.parse(line);
  const done = waiting.get(msg.id);
  if (done) {
    waiting.delete(msg.id);
    done(msg);
  }
});

function request(method, params) {
  const id = nextId++;
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  return new Promise((resolve) => waiting.set(id, resolve));
}

function show(title, text) {
  console.log(`\n=== ${title}`);
  console.log(text.length > 1500 ? text.slice(0, 1500) + '\n  ...' : text);
}

async function call(name, args) {
  const reply = await request('tools/call', { name, arguments: args });
  if (reply.error) throw new Error(`${name}: ${reply.error.message}`);
  const text = reply.result.content.map((c) => c.text).join('\n');
  show(`tools/call ${name} ${JSON.stringify(args)}${reply.result.isError ? '  (error result)' : ''}`, text);
  return text;
}

try {
  const init = await request('initialize', {
    protocolVersion: '2025-11-25',
    capabilities: {},
    clientInfo: { name: 'velmora-demo', version: '1.0' },
  });
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  show('initialize', JSON.stringify(init.result.serverInfo));

  const list = await request('tools/list', {});
  show(`tools/list: ${list.result.tools.length} tools`, list.result.tools
    .map((t) => `  ${t.name}${t.annotations?.destructiveHint ? '  [destructive]' : t.annotations?.readOnlyHint ? '' : '  [changes state]'}`)
    .join('\n'));

  await call('query_pools', {});
  await call('query_datasets', { limit: 3 });
  await call('create_dataset', { name: 'tank/projects', dry_run: true });

  const preview = await call('delete_boot_environment', { id: '25.04.2' });
  const token = JSON.parse(preview).confirmation_token;
  if (token) {
    await call('delete_boot_environment', { id: '25.04.2', confirmation_token: token });
    await call('query_boot_environments', {});
  }
  await call('tasks_list', {});
} catch (err) {
  console.error(`demo failed: ${err.message}`);
  process.exitCode = 1;
} finally {
  child.stdin.end();
}
