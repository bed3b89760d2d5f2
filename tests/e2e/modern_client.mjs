// The 2026-07-28 client, pinned to that revision, drives velmora-mcp
// statelessly: discovery, tool list with cache hints, task tools, errors.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { check, checkToolList, run, serverParams, startSim, tap, textOf } from './harness.mjs';

run(async () => {
  const sim = await startSim();
  const transport = new StdioClientTransport(serverParams(sim));
  const client = new Client({ name: 'velmora-e2e', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  try {
    await client.connect(transport);
    const seen = tap(transport);
    check(client.getNegotiatedProtocolVersion() === '2026-07-28', 'pinned revision', client.getNegotiatedProtocolVersion());
    check(client.getDiscoverResult()?.serverInfo?.name === 'velmora-mcp', 'server name', client.getDiscoverResult());
    check(client.getDiscoverResult()?._meta?.['io.modelcontextprotocol/serverInfo']?.name === 'velmora-mcp',
      'server name under _meta', client.getDiscoverResult());
    check(JSON.stringify(client.getServerCapabilities()) === '{"tools":{}}', 'tools capability only',
      client.getServerCapabilities());

    const listed = await client.listTools();
    checkToolList(listed.tools);
    const listReply = seen.find((m) => m.result?.tools);
    check(listReply?.result.resultType === 'complete', 'resultType on tools/list', listReply);
    check(Number.isInteger(listReply.result.ttlMs) && listReply.result.ttlMs >= 0, 'ttlMs', listReply.result.ttlMs);
    check(typeof listReply.result.cacheScope === 'string', 'cacheScope', listReply.result.cacheScope);

    const tasks = await client.callTool({ name: 'tasks_list', arguments: {} });
    check(tasks.isError === false, 'tasks_list succeeds', tasks);
    check('tasks' in JSON.parse(textOf(tasks)), 'tasks_list reply', tasks);

    const missing = await client.callTool({ name: 'tasks_get', arguments: { task_id: 'no-such-task' } });
    check(missing.isError === true, 'unknown task is a tool error', missing);
    const errorReply = seen.filter((m) => m.result?.isError === true).pop();
    check(errorReply?.result.resultType === 'complete', 'resultType on an error result', errorReply);

    let unknown;
    try {
      await client.callTool({ name: 'no_such_tool', arguments: {} });
    } catch (err) {
      unknown = err;
    }
    check(unknown?.code === -32602, 'unknown tool error', unknown?.message);
    check(!seen.some((m) => m.method && m.id !== undefined), 'no server requests in this generation');
  } finally {
    await client.close();
    sim.stop();
  }
});
