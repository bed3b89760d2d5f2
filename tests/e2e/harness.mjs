// Shared pieces of the end-to-end scripts: the simulated appliance (the
// velmora-sim program), the environment that points velmora-mcp at it, a
// tap on a client transport that records every message, and checks.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export const mcpBinary = process.env.VELMORA_MCP_BIN;
export const simBinary = process.env.VELMORA_SIM_BIN;

export function check(cond, what, detail) {
  if (!cond) {
    throw new Error(`check failed: ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  }
}

// Starts velmora-sim and resolves with its URL and CA file once it serves.
export function startSim() {
  if (!mcpBinary || !simBinary) throw new Error('VELMORA_MCP_BIN and VELMORA_SIM_BIN must be set');
  const proc = spawn(simBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const info = {};
    const lines = readline.createInterface({ input: proc.stdout });
    lines.on('line', (line) => {
      const [key, value] = line.split(' ');
      info[key] = value;
      if (info.url && info.ca) resolve({ url: info.url, ca: info.ca, stop: () => proc.stdin.end() });
    });
    proc.on('exit', (code) => reject(new Error(`velmora-sim exited with ${code}`)));
  });
}

// Stdio server parameters for velmora-mcp against the appliance.
export function serverParams(sim, extraEnv = {}) {
  return {
    command: mcpBinary,
    args: [],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      VELMORA_URL: sim.url,
      VELMORA_API_USER: 'admin',
      VELMORA_API_KEY: 'sim-key-0123456789',
      VELMORA_TLS_CA: sim.ca,
      ...extraEnv,
    },
    stderr: 'inherit',
  };
}

// Records every message the client receives over transport (call after
// connect, when the client has installed its handler).
export function tap(transport) {
  const seen = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    seen.push(message);
    deliver(message, extra);
  };
  return seen;
}

export function textOf(result) {
  check(Array.isArray(result.content) && result.content.length === 1, 'one content item', result);
  check(result.content[0].type === 'text', 'a text item', result);
  return result.content[0].text;
}

export function checkToolList(tools) {
  const names = tools.map((t) => t.name);
  check(names.length > 0, 'tools are listed');
  check(names.every((n, i) => i === 0 || names[i - 1] < n), 'tools sorted by name', names);
  check(names.includes('tasks_list') && names.includes('tasks_get'), 'task tools listed', names);
  for (const t of tools) {
    check(typeof t.description === 'string' && t.inputSchema?.type === 'object', `definition of ${t.name}`, t);
    check(typeof t.annotations?.destructiveHint === 'boolean', `destructiveHint of ${t.name}`, t.annotations);
    check(typeof t.annotations?.openWorldHint === 'boolean', `openWorldHint of ${t.name}`, t.annotations);
  }
  return names;
}

// Fails the script when tool is not among the listed names: every tool is
// built, so one that is missing was lost by a regression. why says what
// needs the tool.
export function requireTool(names, tool, why) {
  if (!names.includes(tool)) {
    throw new Error(`${tool} (${why}) is not listed by tools/list: every tool is built, so a regression lost it; ` +
      `listed: ${names.join(', ')}`);
  }
}

// The destructive tool the confirmation scripts drive, and its target.
export const destructiveTool = 'delete_boot_environment';
export const destructiveArgs = { id: '25.04.2' };

// Runs main and exits with its outcome: 0, or 1 with the error's stack.
export function run(main) {
  main().then(
    (code) => process.exit(code ?? 0),
    (err) => {
      console.error(err?.stack ?? String(err));
      process.exit(1);
    },
  );
}
