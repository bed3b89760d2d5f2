// The frame of the tool-family scripts: the official TypeScript SDK client
// connected to velmora-mcp against a fresh simulated appliance, the tool
// listing checked, and the script failed when the family's tool is not
// listed (every tool is built, so a missing one is a regression).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { setTimeout as sleep } from 'node:timers/promises';
import { check, checkToolList, requireTool, run, serverParams, startSim, textOf } from './harness.mjs';

export function runFamilyScript(tool, family, body) {
  run(async () => {
    const sim = await startSim();
    const client = new Client({ name: 'velmora-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new StdioClientTransport(serverParams(sim)));
    try {
      requireTool(checkToolList((await client.listTools()).tools), tool, `the ${family} tests need it`);
      await body(client);
    } finally {
      await client.close();
      sim.stop();
    }
    return 0;
  });
}

// The frame of the scripts that confirm changes both ways: a client that
// answers every form elicitation with elicit.answer (an approval unless
// body changes it; asked records each request) and a second one without
// elicitation, which confirms with tokens; body gets them all.
export function runConfirmingScript(tool, family, body) {
  run(async () => {
    const sim = await startSim();
    const client = new Client({ name: 'velmora-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
    const asked = [];
    const elicit = { answer: { action: 'accept', content: { approved: true } } };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
      asked.push(request.params);
      return elicit.answer;
    });
    const tokenClient = new Client({ name: 'velmora-e2e-tokens', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new StdioClientTransport(serverParams(sim)));
    await tokenClient.connect(new StdioClientTransport(serverParams(sim)));
    try {
      requireTool(checkToolList((await client.listTools()).tools), tool, `the ${family} tests need it`);
      await body({ client, tokenClient, asked, elicit });
    } finally {
      await client.close();
      await tokenClient.close();
      sim.stop();
    }
    return 0;
  });
}

// The task as tasks_get shows it once it leaves "working", read once a
// second (the server's poller reads the job every 5 seconds); fails after a
// minute.
export async function settledTask(client, taskId) {
  for (let i = 0; i < 60; i += 1) {
    const result = await client.callTool({ name: 'tasks_get', arguments: { task_id: taskId } });
    check(result.isError !== true, 'tasks_get succeeds', textOf(result));
    const task = JSON.parse(textOf(result));
    if (task.status !== 'working') return task;
    await sleep(1000);
  }
  throw new Error(`task ${taskId} still working`);
}
