// The official TypeScript SDK client drives the replication tools end to end:
// each read tool once, run_replication confirmed with the token its preview
// handed out, and the run's task followed with tasks_get until the job's
// outcome is in.
import { runFamilyScript, settledTask } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

const readCalls = [
  ['query_replications', {}],
  ['query_snapshot_tasks', {}],
];

runFamilyScript('run_replication', 'replication', async (client) => {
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

  const task = await settledTask(client, reply.task_id);
  check(task.status === 'completed', 'the task completes', task);
  check(/^Replication finished: sent 1 snapshot\(s\)/.test(task.statusMessage), 'the outcome names the send', task);
  check(task.result?.transferred === true && task.result?.snapshots_sent === 1, 'the outcome result', task);
});
