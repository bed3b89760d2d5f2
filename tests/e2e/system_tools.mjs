// The official TypeScript SDK client drives the system tools end to end:
// system_health and list_alerts, dismiss_alert previewed and then run, and
// system_reboot confirmed through form elicitation: a decline sends nothing
// (the appliance keeps answering), an accept reboots it (the next call
// fails while it is away).
import { runConfirmingScript } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

runConfirmingScript('system_health', 'system', async ({ client, asked, elicit }) => {
  const call = async (name, args = {}) => client.callTool({ name, arguments: args });
  const health = await call('system_health');
  check(health.isError !== true, 'system_health succeeds', textOf(health));
  const verdict = JSON.parse(textOf(health));
  check(verdict.health_check === 'ALERTS_AND_ACTIVE_TASKS_AND_CAPACITY', 'the simulator is degraded', verdict);

  const active = JSON.parse(textOf(await call('list_alerts')));
  check(Array.isArray(active) && active.length > 0, 'active alerts are listed', active);
  check(active.every((a) => a.dismissed === false && !('key' in a)), 'only active alerts, no dedup key', active);
  const { uuid } = active[0];

  const preview = JSON.parse(textOf(await call('dismiss_alert', { uuid, dry_run: true })));
  check(preview.dry_run === true && preview.executed === false, 'the dry run executes nothing', preview);
  check(preview.current_state.uuid === uuid, 'the preview shows the alert', preview);
  const still = JSON.parse(textOf(await call('list_alerts')));
  check(still.some((a) => a.uuid === uuid), 'still active after the dry run', still);
  const dismissed = await call('dismiss_alert', { uuid });
  check(textOf(dismissed) === `Alert ${uuid} dismissed successfully: null`, 'the alert is dismissed', textOf(dismissed));
  const after = JSON.parse(textOf(await call('list_alerts')));
  check(!after.some((a) => a.uuid === uuid), 'no longer active', after);
  const gone = JSON.parse(textOf(await call('list_alerts', { dismissed: true })));
  check(gone.some((a) => a.uuid === uuid), 'listed as dismissed', gone);

  elicit.answer = { action: 'decline' };
  const declined = await call('system_reboot');
  check(asked.length === 1 && asked[0].mode === 'form', 'one form elicitation', asked);
  check(/Reboot the system/.test(asked[0].message), 'the prompt names the reboot', asked[0]);
  check(declined.isError === true && /declined.*; nothing was executed$/.test(textOf(declined)),
    'a decline executes nothing', textOf(declined));
  const up = await call('system_info');
  check(up.isError !== true, 'the appliance still answers after the decline', textOf(up));

  elicit.answer = { action: 'accept', content: { approved: true } };
  const accepted = await call('system_reboot');
  check(asked.length === 2, 'a second elicitation', asked);
  check(accepted.isError !== true && JSON.parse(textOf(accepted)).status === 'reboot_initiated', 'the reboot runs',
    textOf(accepted));
  const tasks = await call('tasks_list');
  check(tasks.isError !== true, 'the task tools answer while the appliance is away', textOf(tasks));
  const away = await call('system_info');
  check(away.isError === true, 'the appliance is away', textOf(away));
});
