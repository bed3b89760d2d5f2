// The official TypeScript SDK client (legacy generation) drives velmora-mcp:
// handshake, tool list, a task tool, an unknown tool, and a hidden tool.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { check, checkToolList, run, serverParams, startSim, textOf } from './harness.mjs';

run(async () => {
  const sim = await startSim();
  const transport = new StdioClientTransport(serverParams(sim, { VELMORA_MCP_DENY_TOOLS: 'tasks_get' }));
  const client = new Client({ name: 'velmora-e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
    check(client.getServerVersion()?.name === 'velmora-mcp', 'server name', client.getServerVersion());
    check(JSON.stringify(client.getServerCapabilities()) === '{"tools":{}}', 'tools capability only',
      client.getServerCapabilities());

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    check(!names.includes('tasks_get'), 'denied tool hidden', names);
    check(names.includes('tasks_list'), 'tasks_list listed', names);

    const tasks = await client.callTool({ name: 'tasks_list', arguments: {} });
    check(tasks.isError === false, 'tasks_list succeeds', tasks);
    check('tasks' in JSON.parse(textOf(tasks)), 'tasks_list reply', tasks);

    const hidden = await client.callTool({ name: 'tasks_get', arguments: { task_id: 'x' } });
    check(hidden.isError === true, 'hidden tool refused as a tool error', hidden);
    check(textOf(hidden) === 'Error: tool tasks_get is disabled by --deny-tools / VELMORA_MCP_DENY_TOOLS',
      'refusal text', textOf(hidden));

    let unknown;
    try {
      await client.callTool({ name: 'no_such_tool', arguments: {} });
    } catch (err) {
      unknown = err;
    }
    check(unknown?.code === -32602 && /unknown tool "no_such_tool"/.test(unknown.message), 'unknown tool error',
      unknown?.message);

    await client.ping();
  } finally {
    await client.close();
    sim.stop();
  }
  // Both listings must agree for a server without a policy.
  const sim2 = await startSim();
  const client2 = new Client({ name: 'velmora-e2e', version: '1.0.0' });
  try {
    await client2.connect(new StdioClientTransport(serverParams(sim2)));
    checkToolList((await client2.listTools()).tools);
  } finally {
    await client2.close();
    sim2.stop();
  }
});
