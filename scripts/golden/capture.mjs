// The golden capture's MCP client: runs one group of requests against a
// velmora-mcp process, one request at a time, and appends every line the
// server writes, as it wrote it, to a raw capture file. A separate pass
// replaces the values that differ between two runs of the same binary
// (random ids and tokens, clock readings) with numbered placeholders.
//
//   node capture.mjs groups                     the group names, in capture order
//   node capture.mjs run GROUP RAW LOG BIN URL KEY_FILE CA
//                                               runs GROUP against a fresh server
//   node capture.mjs normalise RAW OUT          writes the normalised capture
//
// capture.sh starts a fresh simulated appliance for every group, so a group
// sees the simulator's default state and its changes reach no other group.
import { spawn } from 'node:child_process';
import { appendFileSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const kReplyTimeoutMs = 120_000;  // the confirmed upgrade_app waits for the app to run
const kModernMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

// One server process and the lines it writes. Every line goes to the capture
// in the order it arrives; a request waits for the reply with its id.
class Session {
  constructor(raw, logFile, bin, args, { elicitation = null } = {}) {
    this.raw = raw;
    this.nextId = 1;
    this.waiting = null;
    this.elicitation = elicitation;  // answers the server's elicitation/create
    this.child = spawn(bin, args, { stdio: ['pipe', 'pipe', openSync(logFile, 'a')] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(signal ?? code)));
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  record(prefix, text) {
    appendFileSync(this.raw, `${prefix} ${text}\n`);
  }

  onLine(line) {
    this.record('<', line);
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;  // recorded as it is; nothing waits for it
    }
    if (msg.method !== undefined && msg.id !== undefined) {
      this.answerServerRequest(msg);
      return;
    }
    if (msg.method === undefined && this.waiting && this.waiting.id === JSON.stringify(msg.id ?? null)) {
      const done = this.waiting.done;
      this.waiting = null;
      done(msg);
    }
  }

  answerServerRequest(msg) {
    const result = msg.method === 'elicitation/create' && this.elicitation ? this.elicitation(msg) : null;
    const reply = result ? { jsonrpc: '2.0', id: msg.id, result } :
      { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } };
    this.send(JSON.stringify(reply));
  }

  send(line) {
    this.record('>', line);
    this.child.stdin.write(line + '\n');
  }

  // Sends one line and waits for the reply carrying replyId (null for the
  // transport errors, which carry "id":null).
  sendAndWait(line, replyId) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting = null;
        reject(new Error(`no reply to ${line} within ${kReplyTimeoutMs} ms`));
      }, kReplyTimeoutMs);
      this.waiting = { id: JSON.stringify(replyId), done: (msg) => { clearTimeout(timer); resolve(msg); } };
      this.send(line);
    });
  }

  request(method, params, { id } = {}) {
    const msgId = id ?? this.nextId++;
    const msg = { jsonrpc: '2.0', id: msgId, method };
    if (params !== undefined) msg.params = params;
    return this.sendAndWait(JSON.stringify(msg), msgId);
  }

  notify(method, params) {
    const msg = { jsonrpc: '2.0', method };
    if (params !== undefined) msg.params = params;
    this.send(JSON.stringify(msg));
  }

  async initialize(capabilities = {}, protocolVersion = '2025-11-25') {
    const reply = await this.request('initialize',
      { protocolVersion, capabilities, clientInfo: { name: 'velmora-golden', version: '1.0' } });
    this.notify('notifications/initialized');
    return reply;
  }

  // A tools/call; returns the reply with the tool's text parsed where it is
  // JSON (for the tokens and task ids the next steps use).
  async call(name, args, extra = {}) {
    const params = { name };
    if (args !== undefined) params.arguments = args;
    const reply = await this.request('tools/call', { ...params, ...extra });
    let body = null;
    const text = reply.result?.content?.[0]?.text;
    if (typeof text === 'string') {
      try { body = JSON.parse(text); } catch { body = null; }
    }
    return { reply, body, text };
  }

  // A 2026-07-28 request; caps are the client capabilities it declares.
  modern(method, params = {}, caps = {}) {
    const meta = { ...kModernMeta, 'io.modelcontextprotocol/clientCapabilities': caps };
    return this.request(method, { ...params, _meta: meta });
  }

  async close() {
    this.child.stdin.end();
    const status = await this.exited;
    this.record('=', `exit ${status}`);
  }
}

// The task ids a reply names, in order (for tasks_get after a job start).
function taskIds(body) {
  const found = [];
  const walk = (v) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') {
      for (const [k, x] of Object.entries(v)) {
        if (k === 'task_id' && typeof x === 'string') found.push(x);
        else walk(x);
      }
    }
  };
  walk(body);
  return found;
}

// ---------------------------------------------------------------------------
// What is captured. Read tools: the defaults and variants (filters, limits,
// unknown names, bad types, missing or unknown arguments) in one group, since
// reads leave the simulator as it was.

const kReads = [
  ['tasks_list', [{}, { limit: 1 }, { limit: 'x' }, { cursor: 'bogus' }, { bogus: 1 }]],
  ['tasks_get', [{}, { task_id: 'no-such-task' }, { task_id: 5 }]],
  ['query_pools', [{}, { bogus: 1 }]],
  ['query_datasets', [{}, { limit: 3 }, { pool: 'tank' }, { pool: 'nope' }, { encrypted_only: true },
    { order_by: 'name' }, { order_by: 'available', limit: 2 }, { order_by: 'bogus' }, { limit: 'x' }, { limit: 0 },
    { limit: -1 }, { bogus: 1 }]],
  ['query_snapshots', [{}, { dataset: 'tank/apps' }, { pool: 'backup' }, { pool: 'nope' }, { include_holds: true },
    { holds_only: true }, { order_by: 'created', limit: 2 }, { order_by: 'dataset' }, { limit: 'x' }]],
  ['query_scrub_schedules', [{}, { pool: 'tank' }, { pool: 'nope' }, { enabled_only: true }, { enabled_only: 'yes' }]],
  ['get_scrub_status', [{}, { pool: 'backup' }, { pool: 'fast' }, { pool: 'nope' }, { pool: 7 }]],
  ['query_boot_environments', [{}, { limit: 1 }, { name: '25.04.2' }, { name: 'nope' }, { order_by: 'size' },
    { order_by: 'created' }, { show_deletable_only: true }, { show_protected_only: true }, { order_by: 'bogus' }]],
  ['get_current_boot_environment', [{}, { bogus: true }]],
  ['analyze_capacity', [{}, { time_range: 'WEEK' }, { time_range: 'YEAR' }, { metrics: ['cpu'] },
    { metrics: ['memory', 'network'] }, { metrics: ['bogus'] }, { time_range: 'DECADE' }, { metrics: 'cpu' }]],
  ['get_pool_capacity_details', [{}, { pool_name: 'tank' }, { pool_name: 'nope' }, { pool_name: 1 }]],
  ['query_replications', [{}, { task_id: 1 }, { task_id: 99 }, { limit: 1 }, { task_id: 'one' }]],
  ['query_snapshot_tasks', [{}, { task_id: 2 }, { task_id: 99 }, { dataset: 'tank/secure' }, { dataset: 'nope' },
    { limit: 1 }]],
  ['query_apps', [{}, { app_name: 'mediaserver' }, { app_name: 'nope' }, { include_config: true },
    { include_config: 'yes' }]],
  ['get_app_config', [{ app_name: 'mediaserver' }, { app_name: 'filesync' }, { app_name: 'nope' }, {},
    { app_name: 3 }]],
  ['search_app_catalog', [{}, { query: 'dns' }, { query: 'nothing-matches-this' }, { category: 'media' },
    { train: 'community' }, { train: 'all', limit: 1 }, { train: 'bogus' }, { limit: 'x' }]],
  ['get_app_catalog_details', [{ app_name: 'dnsfilter' }, { app_name: 'dnsfilter', train: 'community' },
    { app_name: 'nope' }, {}, { app_name: 'dnsfilter', train: 'bogus' }]],
  ['system_info', [{}, { bogus: 1 }]],
  ['system_health', [{}]],
  ['check_updates', [{}]],
  ['update_status', [{}]],
  ['list_alerts', [{}, { dismissed: true }, { include_dismissed: true }, { dismissed: 'no' }]],
  ['query_jobs', [{}, { state: 'SUCCESS' }, { state: 'RUNNING' }, { state: 'bogus' }, { method: 'pool.scrub.scrub' },
    { limit: 1 }, { limit: 'x' }]],
  ['get_system_metrics', [{}, { unit: 'DAY' }, { graphs: ['cpu'] }, { graphs: ['bogus'] }, { unit: 'DECADE' }]],
  ['get_network_metrics', [{}, { unit: 'WEEK' }, { interface: 'nope' }, { interface: 1 }]],
  ['get_disk_metrics', [{}, { type: 'disktemp' }, { disk: 'sda' }, { disk: 'nope' }, { type: 'bogus' }]],
  ['get_arc_metrics', [{}, { unit: 'HOUR' }, { graphs: ['arcsize'] }, { graphs: ['bogus'] }]],
  ['get_ups_metrics', [{}, { unit: 'DAY' }, { graphs: ['bogus'] }]],
  ['query_vms', [{}, { state: 'RUNNING' }, { state: 'STOPPED' }, { name: 'nope' }, { autostart: true },
    { order_by: 'memory' }, { limit: 1 }, { state: 'bogus' }]],
  ['query_shares', [{}, { share_type: 'smb' }, { share_type: 'nfs' }, { share_type: 'bogus' }]],
  ['get_directory_service_status', [{}]],
  ['query_directory_services', [{}]],
  ['list_directory_certificates', [{}]],
];

// Write and destructive tools, with arguments that succeed against the
// simulator's default state (the rows of the catalogue safety test), a call
// that lacks a required argument or has a bad type, and the reads that show
// what the confirmed call changed.
const kChanges = [
  { tool: 'create_dataset', args: { name: 'tank/golden' }, bad: { name: 5 }, after: [['query_datasets', { pool: 'tank' }]] },
  { tool: 'create_scrub_schedule',
    args: { pool: 'fast', schedule: { minute: '30', hour: '3', dom: '*', dow: '6' } }, bad: { pool: 'fast' },
    after: [['query_scrub_schedules', {}]] },
  { tool: 'run_scrub', args: { pool: 'backup' }, bad: {}, after: [['get_scrub_status', { pool: 'backup' }]] },
  { tool: 'delete_scrub_schedule', args: { id: 1 }, other: { id: 2 }, bad: { id: 'one' }, after: [['query_scrub_schedules', {}]] },
  { tool: 'delete_boot_environment', args: { id: '25.04.2' }, other: { id: '25.10.1' }, bad: {}, after: [['query_boot_environments', {}]] },
  { tool: 'run_snapshot_task', args: { task_id: 2 }, bad: { task_id: 'two' }, after: [['query_snapshot_tasks', {}]] },
  { tool: 'run_replication', args: { task_id: 1 }, bad: {}, after: [['query_replications', {}]] },
  { tool: 'create_snapshot', args: { dataset: 'tank/apps', name: 'golden' }, bad: { dataset: 'tank/apps' },
    after: [['query_snapshots', { dataset: 'tank/apps' }]] },
  { tool: 'download_update', args: {}, bad: { version: 2510 }, after: [['update_status', {}]] },
  { tool: 'apply_update', args: {}, bad: { reboot: 'yes' }, after: [['update_status', {}]] },
  { tool: 'system_reboot', args: {}, other: { delay: 60 }, bad: { delay: 'soon' }, after: [] },
  { tool: 'dismiss_alert', args: { uuid: 'c8f2e5b3-1a9d-4c7e-b0a6-3d5f7e9c1b82' }, bad: {},
    after: [['list_alerts', { include_dismissed: true }]] },
  { tool: 'restore_alert', args: { uuid: '9b1d3f7e-2c5a-4d8b-8e0f-6a4c2b9d1e37' }, bad: { uuid: 9 },
    after: [['list_alerts', {}]] },
  { tool: 'refresh_directory_cache', args: {}, bad: { dry_run: 'yes' }, after: [] },
  { tool: 'configure_directory_service', args: { enable: false }, bad: {},
    after: [['query_directory_services', {}], ['get_directory_service_status', {}]] },
  { tool: 'leave_directory_service',
    args: { credential: { credential_type: 'KERBEROS_USER', username: 'Administrator', password: 'tulk-9' } },
    bad: {}, after: [['get_directory_service_status', {}]] },
  { tool: 'create_smb_share', args: { name: 'golden', path: '/mnt/tank/shares/golden' }, bad: { name: 'golden' },
    after: [['query_shares', { share_type: 'smb' }]] },
  { tool: 'create_nfs_share', args: { path: '/mnt/tank/shares/golden', networks: ['192.168.10.0/24'] },
    bad: { networks: ['192.168.10.0/24'] }, after: [['query_shares', { share_type: 'nfs' }]] },
  { tool: 'upgrade_app', args: { app_name: 'mediaserver' }, bad: {}, after: [['query_apps', { app_name: 'mediaserver' }]] },
  { tool: 'start_app', args: { app_name: 'filesync' }, bad: {}, after: [['query_apps', { app_name: 'filesync' }]] },
  { tool: 'stop_app', args: { app_name: 'mediaserver' }, other: { app_name: 'filesync' }, bad: { app_name: ['mediaserver'] },
    after: [['query_apps', { app_name: 'mediaserver' }]] },
  { tool: 'delete_app', args: { app_name: 'filesync' }, other: { app_name: 'mediaserver' }, bad: {}, after: [['query_apps', {}]] },
  { tool: 'update_app', args: { app_name: 'mediaserver', values: { TZ: 'UTC' } }, bad: { app_name: 'mediaserver' },
    after: [['get_app_config', { app_name: 'mediaserver' }]] },
  { tool: 'install_app',
    args: { app_name: 'dns-golden', catalog_app: 'dnsfilter', train: 'community',
      values: { TZ: 'UTC', storage: { config: { type: 'host_path',
        host_path_config: { path: '/mnt/tank/apps', acl_enable: false } } } } },
    bad: { app_name: 'dns-golden', catalog_app: 'dnsfilter' }, after: [['query_apps', {}]] },
];

const kWrongToken = '0123456789abcdef0123456789abcdef';

async function changingTool(s, row, listed) {
  await s.initialize();
  const destructive = listed.get(row.tool) === 'destructive';
  await s.call(row.tool, { ...row.args, dry_run: true });
  await s.call(row.tool, row.bad);
  await s.call(row.tool, { ...row.args, not_an_argument: 1 });
  let confirmed;
  if (destructive) {
    const preview = await s.call(row.tool, row.args);
    const token = preview.body?.confirmation_token;
    await s.call(row.tool, { ...row.args, confirmation_token: kWrongToken });
    if (typeof token === 'string') {
      await s.call(row.tool, { ...row.args, confirmation_token: token + '0' });
      // A token bound to other arguments is refused (and spent), so it is a
      // second preview's token.
      if (row.other) {
        const second = await s.call(row.tool, row.args);
        await s.call(row.tool, { ...row.other, confirmation_token: second.body?.confirmation_token });
      }
      confirmed = await s.call(row.tool, { ...row.args, confirmation_token: token });
      await s.call(row.tool, { ...row.args, confirmation_token: token });  // the spent token
    }
  } else {
    await s.call(row.tool, { ...row.args, confirmation_token: kWrongToken });
    confirmed = await s.call(row.tool, row.args);
    await s.call(row.tool, row.args);  // again, on the changed state
  }
  for (const [tool, args] of row.after) await s.call(tool, args);
  await s.call('tasks_list', {});
  for (const id of taskIds(confirmed?.body)) await s.call('tasks_get', { task_id: id });
}

// The legacy generation: the handshake, the tool list and the protocol's own
// errors, every read tool with its variants, and an unknown tool.
async function legacy(s) {
  await s.request('tools/list', {});  // before initialize
  await s.initialize();
  await s.request('ping');
  await s.request('tools/list', {});
  await s.request('tools/list', { cursor: 'bogus' });
  for (const [tool, variants] of kReads) {
    for (const args of variants) await s.call(tool, args);
  }
  await s.call('no_such_tool', {});
  await s.call('query_pools');  // no arguments member
  await s.call('query_pools', 'not-an-object');
  await s.request('tools/call', {});
  await s.request('tools/call', { name: 7 });
  await s.request('no/such/method', {});
  await s.request('ping', undefined, { id: '7' });
  await s.request('ping', undefined, { id: 7.5 });
  await s.sendAndWait('{"jsonrpc":"2.0","id":', null);
  await s.sendAndWait('[1,2]', null);
  await s.sendAndWait('{"jsonrpc":"1.0","id":99,"method":"ping"}', 99);
}

// Handshakes that pick each protocol version, one server each (an
// initialize selects the generation for the process), and a second
// initialize on the last one.
async function versions(s, fresh) {
  const kVersions = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '1999-01-01'];
  for (const v of kVersions) {
    const one = v === kVersions[0] ? s : fresh();
    await one.request('initialize', { protocolVersion: v, capabilities: {}, clientInfo: { name: 'g', version: '1' } });
    if (one !== s) await one.close();
  }
  await s.request('initialize', {});
}

// The stateless 2026-07-28 generation.
async function modern(s) {
  await s.modern('server/discover');
  await s.modern('tools/list');
  await s.modern('tools/call', { name: 'query_pools', arguments: {} });
  await s.modern('tools/call', { name: 'query_datasets', arguments: { limit: 'x' } });
  await s.modern('tools/call', { name: 'no_such_tool', arguments: {} });
  await s.modern('tools/call', { name: 'create_dataset', arguments: { name: 'tank/modern', dry_run: true } });
  // A client that can show a form gets the confirmation as input_required.
  const form = { elicitation: { form: {} } };
  const call = (args, extra = {}) =>
    s.modern('tools/call', { name: 'delete_boot_environment', arguments: args, ...extra }, form);
  const args = { id: '25.04.2' };
  const accept = { confirm: { action: 'accept', content: { approved: true } } };
  const stateOf = async () => (await call(args)).result?.requestState;
  const s1 = await stateOf();
  await call(args, { requestState: 'bogus', inputResponses: accept });
  await call(args, { requestState: s1,
    inputResponses: { confirm: { action: 'accept', content: { approved: true, extra: 1 } } } });
  await call(args, { requestState: s1, inputResponses: accept });  // spent by the broken answer
  await call(args, { requestState: await stateOf(), inputResponses: { confirm: { action: 'decline' } } });
  await call({ id: '25.10.1' }, { requestState: await stateOf(), inputResponses: accept });  // other arguments
  const s4 = await stateOf();
  await call(args, { requestState: s4, inputResponses: accept });
  await call(args, { requestState: s4, inputResponses: accept });  // the spent state
  await s.modern('tools/call', { name: 'stop_app', arguments: { app_name: 'mediaserver' } }, form);
  await s.modern('tools/call', { name: 'delete_app', arguments: { app_name: 'filesync' } }, form);
  await s.modern('tools/call', { name: 'query_boot_environments', arguments: {} });
  // Without the form capability the confirmation is a token.
  await s.modern('tools/call', { name: 'stop_app', arguments: { app_name: 'mediaserver' } });
  await s.modern('tools/call', { name: 'tasks_list', arguments: {} });
  await s.modern('ping');
  await s.modern('initialize', {});
  await s.request('tools/list', { _meta: { ...kModernMeta, 'io.modelcontextprotocol/protocolVersion': '2025-11-25' } });
  await s.request('tools/list', { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': 'none' } });
}

// A legacy client that declared form elicitation: the server asks through
// elicitation/create; the first prompt is accepted, the second declined.
function formAnswers() {
  const answers = [
    { action: 'accept', content: { approved: true } },
    { action: 'decline' },
    { action: 'accept', content: { approved: false } },
  ];
  let n = 0;
  return () => answers[Math.min(n++, answers.length - 1)];
}

async function form(s) {
  await s.initialize({ elicitation: { form: {} } });
  await s.call('delete_boot_environment', { id: '25.04.2' });
  await s.call('stop_app', { app_name: 'mediaserver' });
  await s.call('delete_app', { app_name: 'filesync' });
  await s.call('delete_app', { app_name: 'filesync', confirmation_token: kWrongToken });
  await s.call('query_boot_environments', {});
  await s.call('query_apps', {});
}

async function humanConfirm(s) {
  await s.initialize();
  await s.request('tools/list', {});
  await s.call('delete_boot_environment', { id: '25.04.2' });
  await s.call('delete_boot_environment', { id: '25.04.2', dry_run: true });
  await s.call('create_dataset', { name: 'tank/golden', dry_run: true });
}

async function readOnly(s) {
  await s.initialize();
  await s.request('tools/list', {});
  await s.call('query_pools', {});
  await s.call('create_dataset', { name: 'tank/golden' });
  await s.call('create_dataset', { name: 'tank/golden', dry_run: true });
  await s.call('delete_app', { app_name: 'filesync' });
  await s.call('upgrade_app', { app_name: 'mediaserver', dry_run: true });
  await s.call('upgrade_app', { app_name: 'mediaserver' });
  await s.modern('tools/list');
}

async function denyTools(s) {
  await s.initialize();
  await s.request('tools/list', {});
  await s.call('query_pools', {});
  await s.call('delete_app', { app_name: 'filesync' });
  await s.call('query_datasets', { limit: 1 });
}

async function allowTools(s) {
  await s.initialize();
  await s.request('tools/list', {});
  await s.call('system_info', {});
  await s.call('query_pools', {});
}

function groups(listed) {
  const all = [
    { name: 'legacy', run: legacy },
    { name: 'versions', run: versions },
    { name: 'modern', run: modern },
    { name: 'form-elicitation', run: form, elicitation: formAnswers() },
    { name: 'require-human-confirm', flags: ['--require-human-confirm'], run: humanConfirm },
    { name: 'read-only', flags: ['--read-only'], run: readOnly },
    { name: 'deny-tools', flags: ['--deny-tools', 'delete_app,query_pools'], run: denyTools },
    { name: 'allow-tools', flags: ['--allow-tools', 'system_info,tasks_list'], run: allowTools },
  ];
  for (const row of kChanges) all.push({ name: `tool-${row.tool}`, run: (s) => changingTool(s, row, listed) });
  return all;
}

// The class of every tool, from the catalogue the server lists (to tell
// destructive tools from write tools without repeating the table here).
async function toolClasses(bin, args, raw, logFile) {
  const s = new Session('/dev/null', logFile, bin, args);
  await s.initialize();
  const reply = await s.request('tools/list', {});
  await s.close();
  const out = new Map();
  for (const t of reply.result.tools) {
    const a = t.annotations ?? {};
    out.set(t.name, a.readOnlyHint ? 'read' : a.destructiveHint ? 'destructive' : 'write');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Normalising. Found by capturing twice with the same binary (and once more
// under a shifted clock) and diffing. Random values -- confirmation tokens,
// prompt states and task ids -- become <KIND-n>, numbered in order of first
// appearance in the whole capture, so two places that showed the same value
// still show the same placeholder. Every UUID is numbered, the simulator's
// fixed ones too: a changed value gets a new number and shifts the later
// ones, so the diff still shows it. Clock readings become a placeholder that
// keeps their form (quotes, time zone, units) but not their value: they are
// not numbered, because two readings that fall in the same second in one run
// may straddle a second in the next. Everything else stays byte for byte.

function numbered(kind) {
  const numbers = new Map();
  return (value) => {
    if (!numbers.has(value)) numbers.set(value, numbers.size + 1);
    return `<${kind}-${numbers.get(value)}>`;
  };
}

export function normalise(text, nowMs = Date.now()) {
  // Epoch readings within a few years of now, in seconds and in milliseconds;
  // a size or a count of the same length is outside this window.
  const lo = nowMs - 4 * 365 * 86400e3;
  const hi = nowMs + 2 * 365 * 86400e3;
  const token = numbered('TOKEN');
  const uuid = numbered('UUID');
  return text
    // Tokens and prompt states: 32 hex digits; the capture's wrong token is a
    // real one with a "0" appended, which stays visible.
    .replace(/(?<![0-9a-f])[0-9a-f]{32}(?=0?(?![0-9a-f]))/g, token)
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g, uuid)
    // RFC 3339 time stamps (the simulator's and the server's).
    .replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(?=Z|[+-]\d{2}:\d{2}|\\"|")/g, '<TIME>')
    // Snapshot names filled in from the clock: auto-2026-12-31_12-00, repl-2026-12-30_22-44.
    .replace(/(?<!\d)\d{4}-\d{2}-\d{2}_\d{2}-?\d{2}(?!\d)/g, '<NAME-TIME>')
    // The simulator's transaction group numbers count five-second steps of the clock.
    .replace(/(createtxg\\": \\")\d+/g, '$1<TXG>')
    .replace(/(?<![\d.])1\d{9}(\d{3})?(?![\d.])/g, (v, ms) => {
      const t = ms ? Number(v) : Number(v) * 1000;
      return t >= lo && t <= hi ? (ms ? '<EPOCH-MS>' : '<EPOCH>') : v;
    });
}
// ---------------------------------------------------------------------------

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  if (mode === 'groups') {
    for (const g of groups(new Map())) console.log(g.name);
    return;
  }
  if (mode === 'normalise') {
    const [rawFile, outFile] = rest;
    writeFileSync(outFile, normalise(readFileSync(rawFile, 'utf8')));
    return;
  }
  if (mode !== 'run') throw new Error('usage: capture.mjs groups | run GROUP RAW LOG BIN URL KEY CA | normalise RAW OUT');
  const [name, raw, logFile, bin, url, keyFile, ca] = rest;
  const base = ['--velmora-url', url, '--api-user', 'admin', '--api-key-file', keyFile, '--tls-ca', ca];
  const listed = await toolClasses(bin, base, raw, logFile);
  const group = groups(listed).find((g) => g.name === name);
  if (!group) throw new Error(`no group ${name}`);
  const flags = group.flags ?? [];
  appendFileSync(raw, `### ${group.name}${flags.length ? ' ' + flags.join(' ') : ''}\n`);
  const start = () => new Session(raw, logFile, bin, [...base, ...flags], { elicitation: group.elicitation });
  const s = start();
  try {
    await group.run(s, start);
  } finally {
    await s.close();
  }
}

main().catch((err) => {
  console.error(`capture failed: ${err.message}`);
  process.exit(1);
});
