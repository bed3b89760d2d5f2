// The official TypeScript SDK client drives the application tools end to
// end: query_apps, get_app_config (no planted secret in the reply), stop_app
// confirmed through a form elicitation, and upgrade_app confirmed with the
// token of its preview (by a second client, without elicitation), its task
// followed to the outcome; update_app sending get_app_config's reply back
// with one value changed, with a token; install_app previewed with a dry run,
// then run.
import { runConfirmingScript, settledTask } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

// As the simulator plants them in the configurations.
const secrets = ['claim-7Qk2xVb9Lm4Tz8Rw', 'M3dia-Adm1n-Pa55', 'Smb-Arch1ve-S3cret', 'Cl0ud-Adm1n-Secret',
  'Pg-Cl0ud-Pa55word', 'Sm7p-Ma1l-Pass', 'tbx-T0ken-5f4e3d2c1b0a'];

runConfirmingScript('query_apps', 'apps', async ({ client, tokenClient, asked }) => {
  const call = async (name, args, via = client) => {
    const result = await via.callTool({ name, arguments: args });
    check(result.isError !== true, `${name} succeeds`, textOf(result));
    return JSON.parse(textOf(result));
  };

  const apps = await call('query_apps', {});
  check(apps.some((a) => a.name === 'mediaserver' && a.state === 'RUNNING'), 'mediaserver is listed', apps);

  for (const name of ['mediaserver', 'cloudsuite', 'toolbox']) {
    const result = await client.callTool({ name: 'get_app_config', arguments: { app_name: name } });
    const text = textOf(result);
    check(result.isError !== true && JSON.parse(text).app_name === name, `get_app_config ${name}`, text);
    for (const secret of secrets) check(!text.includes(secret), `no planted secret in ${name}'s config`, secret);
  }
  check(textOf(await client.callTool({ name: 'get_app_config', arguments: { app_name: 'mediaserver' } }))
    .includes('"password": "[REDACTED]"'), 'the secret is marked');

  const stopped = await call('stop_app', { app_name: 'filesync' });
  check(asked.length === 1 && asked[0].mode === 'form', 'stop_app asked through a form', asked);
  check(typeof stopped.task_id === 'string' && stopped.app_name === 'filesync', 'the stop started a task', stopped);

  const args = { app_name: 'mediaserver', health_timeout_seconds: 0 };
  const preview = await call('upgrade_app', args, tokenClient);
  check(/^[0-9a-f]{32}$/.test(preview.confirmation_token ?? ''), 'a preview with a token', preview);
  const started = await call('upgrade_app', { ...args, confirmation_token: preview.confirmation_token }, tokenClient);
  check(started.executed === true && typeof started.task_id === 'string', 'the upgrade started', started);
  const task = await settledTask(tokenClient, started.task_id);
  check(task.status === 'completed', 'the upgrade task completes', task);
  check(/app mediaserver is RUNNING/.test(task.statusMessage), 'the task says the app runs', task);
  const after = await call('query_apps', { app_name: 'mediaserver' });
  check(after[0].upgrade_available === false, 'the app is upgraded', after);

  const shown = JSON.parse(textOf(await tokenClient.callTool({ name: 'get_app_config', arguments: { app_name: 'filesync' } })));
  // Storage left out: it stays as it is.
  const changed = { ...shown.config, TZ: 'Europe/Paris' };
  delete changed.storage;
  const updateArgs = { app_name: 'filesync', values: changed };
  const updatePreview = await call('update_app', updateArgs, tokenClient);
  check(/^[0-9a-f]{32}$/.test(updatePreview.confirmation_token ?? ''), 'an update preview with a token', updatePreview);
  check(JSON.stringify(updatePreview).includes('TZ'), 'the preview names the changed key', updatePreview);
  const updated = await call('update_app', { ...updateArgs, confirmation_token: updatePreview.confirmation_token },
    tokenClient);
  check(typeof updated.task_id === 'string' && updated.app_name === 'filesync', 'the update started', updated);
  const upd = await settledTask(tokenClient, updated.task_id);
  check(upd.status === 'completed', 'the update task completes', upd);
  const after2 = JSON.parse(textOf(await tokenClient.callTool({ name: 'get_app_config', arguments: { app_name: 'filesync' } })));
  check(after2.config.TZ === 'Europe/Paris', 'the new value is stored', after2);
  check(!JSON.stringify(after2).includes('fs-ApiK3y-0d9c8b7a6f5e'), 'the kept secret is still hidden', after2);

  const install = {
    app_name: 'dns-e2e',
    catalog_app: 'dnsfilter',
    values: {
      TZ: 'UTC',
      admin_password: 'Dns-Adm1n-Secret',
      storage: { config: { type: 'host_path', host_path_config: { path: '/mnt/tank/apps', acl_enable: false } } },
    },
  };
  const plan = await call('install_app', { ...install, dry_run: true });
  check(plan.dry_run === true && plan.planned_actions[0].target === 'app.create', 'the install preview', plan);
  check(!JSON.stringify(plan).includes('Dns-Adm1n-Secret'), 'no secret in the preview', plan);
  check((await call('query_apps', { app_name: 'dns-e2e' })).length === 0, 'nothing installed by the dry run');
  const installed = await call('install_app', install);
  check(installed.train === 'community' && typeof installed.task_id === 'string', 'the install started', installed);
  const done = await settledTask(client, installed.task_id);
  check(done.status === 'completed', 'the install task completes', done);
  check(!JSON.stringify(done).includes('Dns-Adm1n-Secret'), 'no secret in the task', done);
  const listed = await call('query_apps', { app_name: 'dns-e2e' });
  check(listed.length === 1 && listed[0].state === 'RUNNING', 'the new app runs', listed);
});
