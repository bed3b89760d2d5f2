// The official TypeScript SDK client drives the storage tools end to end:
// every read tool once, create_dataset previewed and then run, and
// delete_boot_environment confirmed with the token its preview handed out.
import { runFamilyScript } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

const readCalls = [
  ['query_pools', {}],
  ['query_datasets', { limit: 5 }],
  ['query_snapshots', { limit: 5 }],
  ['query_scrub_schedules', {}],
  ['get_scrub_status', {}],
  ['query_boot_environments', {}],
  ['get_current_boot_environment', {}],
  ['analyze_capacity', {}],
  ['get_pool_capacity_details', {}],
];

runFamilyScript('query_pools', 'storage', async (client) => {
  for (const [name, args] of readCalls) {
    const result = await client.callTool({ name, arguments: args });
    const text = textOf(result);
    check(result.isError !== true, `${name} succeeds`, text);
    JSON.parse(text);
  }

  const args = { name: 'tank/e2e-projects' };
  const preview = await client.callTool({ name: 'create_dataset', arguments: { ...args, dry_run: true } });
  const plan = JSON.parse(textOf(preview));
  check(plan.dry_run === true && plan.executed === false, 'the dry run executes nothing', plan);
  const before = JSON.parse(textOf(await client.callTool({ name: 'query_datasets', arguments: { limit: 100 } })));
  check(!JSON.stringify(before).includes('tank/e2e-projects'), 'no dataset after the dry run', before);
  const created = await client.callTool({ name: 'create_dataset', arguments: args });
  check(created.isError !== true, 'create_dataset runs', textOf(created));
  const after = JSON.parse(textOf(await client.callTool({ name: 'query_datasets', arguments: { limit: 100 } })));
  check(JSON.stringify(after).includes('tank/e2e-projects'), 'the new dataset is listed', after);

  const target = { id: '25.04.2' };
  const asked = JSON.parse(textOf(await client.callTool({ name: 'delete_boot_environment', arguments: target })));
  check(asked.executed === false && /^[0-9a-f]{32}$/.test(asked.confirmation_token), 'a preview with a token', asked);
  const deleted = await client.callTool({
    name: 'delete_boot_environment',
    arguments: { ...target, confirmation_token: asked.confirmation_token },
  });
  check(deleted.isError !== true && JSON.parse(textOf(deleted)).status === 'deleted', 'the token executes', textOf(deleted));
  const replay = await client.callTool({
    name: 'delete_boot_environment',
    arguments: { ...target, confirmation_token: asked.confirmation_token },
  });
  check(replay.isError === true && /NOT executed/.test(textOf(replay)), 'a used token is refused', textOf(replay));
  const left = JSON.parse(textOf(await client.callTool({ name: 'query_boot_environments', arguments: {} })));
  check(!left.boot_environments.some((b) => b.id === '25.04.2'), 'the boot environment is gone', left);
});
