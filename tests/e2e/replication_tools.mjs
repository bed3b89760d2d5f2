// The official TypeScript SDK client drives the replication tools end to end:
// each read tool once, run_replication confirmed with the token its preview
// handed out, and the run's task followed with tasks_get until the job's
// outcome is in.
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { check, checkToolList, run, serverParams, SKIP, startSim, textOf } from './harness.mjs';

const readCalls = [
  ['query_replications', {}],
  ['query_snapshot_tasks', {}],
];

// tasks_get until the task leaves "working"; the server's poller reads the
// job every 5 seconds.
async function finishedTask(client, taskId) {
  for (let i = 0; i < 60; i++) {
    const got = JSON.parse(textOf(await client.callTool({ name: 'tasks_get', arguments: { task_id: taskId } })));
    if (got.status !== 'working') return got;
    await sleep(1000);
  }
  throw new Error(`task ${taskId} still working`);
}

run(async () => {
  const sim = await startSim();
  const client = new Client({ name: 'velmora-e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport(serverParams(sim)));
  try {
    const names = checkToolList((await client.listTools()).tools);
    if (!names.includes('run_replication')) {
      console.log('SKIP: the replication tools are not registered in this build');
      return SKIP;
    }

    for (const [name, args] of readCalls) {
      const result = await client.callTool({ name, arguments: args });
      const text = textOf(result);
      check(result.isError !== true, `${name} succeeds`, text);
      JSON.parse(text);
    }

    const target = { task_id: 1 };
    const asked = JSON.parse(textOf(await client.callTool({ name: 'run_replication', arguments: target })));
    check(asked.executed === false && /^[0-9a-f]{32}$/.test(asked.confirmation_token), 'a preview with a token', asked);
    check(asked.preview.current_state.estimate.would_send === true, 'the preview estimates a send', asked.preview);
    const started = await client.callTool({
      name: 'run_replication',
      arguments: { ...target, confirmation_token: asked.confirmation_token },
    });
    check(started.isError !== true, 'the token starts the run', textOf(started));
    const reply = JSON.parse(textOf(started));
    check(reply.started === true && typeof reply.task_id === 'string' && reply.job_id > 0, 'a job and its task', reply);

    const task = await finishedTask(client, reply.task_id);
    check(task.status === 'completed', 'the task completes', task);
    check(/^Replication finished: sent 1 snapshot\(s\)/.test(task.statusMessage), 'the outcome names the send', task);
    check(task.result?.transferred === true && task.result?.snapshots_sent === 1, 'the outcome result', task);
  } finally {
    await client.close();
    sim.stop();
  }
  return 0;
});
