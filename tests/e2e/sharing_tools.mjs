// The official TypeScript SDK client drives the share tools end to end:
// query_shares, then create_smb_share and create_nfs_share each previewed
// with a dry run and then run for real, the new shares listed afterwards.
import { runFamilyScript } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

async function shares(client) {
  const result = await client.callTool({ name: 'query_shares', arguments: {} });
  check(result.isError !== true, 'query_shares succeeds', textOf(result));
  return JSON.parse(textOf(result));
}

async function previewThenCreate(client, name, args, listed) {
  const preview = await client.callTool({ name, arguments: { ...args, dry_run: true } });
  check(preview.isError !== true, `${name} previews`, textOf(preview));
  const plan = JSON.parse(textOf(preview));
  check(plan.dry_run === true && plan.executed === false, `the ${name} dry run executes nothing`, plan);
  check(Array.isArray(plan.warnings) && plan.warnings.length > 0, `the ${name} preview warns`, plan);
  check(!listed(await shares(client)), `no share after the ${name} dry run`);
  const created = await client.callTool({ name, arguments: args });
  check(created.isError !== true, `${name} runs`, textOf(created));
  const reply = JSON.parse(textOf(created));
  check(reply.success === true, `${name} reports success`, reply);
  check(listed(await shares(client)), `the share of ${name} is listed`);
  return reply;
}

runFamilyScript('query_shares', 'share', async (client) => {
  const before = await shares(client);
  check(before.smb_shares.length > 0 && before.nfs_shares.length > 0, 'both share lists', before);

  const smb = await previewThenCreate(
    client,
    'create_smb_share',
    { name: 'e2e-docs', path: '/mnt/tank/shares/e2e-docs', hostsallow: ['192.168.10.0/24'] },
    (s) => s.smb_shares.some((r) => r.name === 'e2e-docs'),
  );
  check(smb.network_path === '\\\\nas01\\e2e-docs', 'the UNC path', smb);

  const nfs = await previewThenCreate(
    client,
    'create_nfs_share',
    { path: '/mnt/tank/shares/e2e-export', networks: ['10.0.0.0/8'], maproot_user: 'nobody' },
    (s) => s.nfs_shares.some((r) => r.path === '/mnt/tank/shares/e2e-export'),
  );
  check(nfs.mount_example === 'mount -t nfs nas01:/mnt/tank/shares/e2e-export /mnt/point', 'the mount example', nfs);
});
