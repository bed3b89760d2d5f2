// The official TypeScript SDK client drives the directory-service tools end
// to end: query_directory_services, then configure_directory_service sending
// that configuration back with one field changed (its secrets still reading
// [REDACTED]), confirmed through a form elicitation and followed to the end
// of its task; then leave_directory_service confirmed with the token of its
// preview by a second client without elicitation. No stored or given secret
// appears in any reply or prompt.
import { runConfirmingScript, settledTask } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

// As the simulator stores them for the joined Active Directory.
const secrets = ['Sim-AD-Join-Pa55word', 'Sim-Idmap-Secret-77', 'Sim-Trust-Secret-31'];
const leavePassword = 'e2e-Leave-Secret-7';

runConfirmingScript('configure_directory_service', 'directory-service', async ({ client, tokenClient, asked }) => {
  const texts = [];
  const call = async (name, args, via = client) => {
    const result = await via.callTool({ name, arguments: args });
    const text = textOf(result);
    texts.push(text);
    check(result.isError !== true, `${name} succeeds`, text);
    return JSON.parse(text);
  };

  const shown = await call('query_directory_services', {});
  check(shown.current_service === 'ACTIVEDIRECTORY' && shown.healthy === true, 'Active Directory is joined', shown);
  check(shown.configuration.credential.password === '[REDACTED]', 'the join password is marked', shown);
  // Sent back as shown, the timeout changed; the id is the record's own.
  const { id, ...stored } = shown.configuration;
  const args = { ...stored, timeout: 20 };

  const preview = await call('configure_directory_service', { ...args, dry_run: true });
  const kept = preview.planned_actions[0].details.kept_values;
  check(kept.includes('credential.password') && kept.includes('configuration.idmap.idmap.ldap_user_dn_password'),
    'the marked secrets are kept', preview);
  const configured = await call('configure_directory_service', args);
  check(asked.length === 1 && asked[0].mode === 'form', 'the change asked through a form', asked);
  check(/Configure a directory service/.test(asked[0].message) && /kept at stored value/.test(asked[0].message),
    'the prompt names the change and the kept secrets', asked[0].message);
  check(configured.status === 'submitted' && typeof configured.task_id === 'string', 'the update started a task',
    configured);
  const task = await settledTask(client, configured.task_id);
  texts.push(JSON.stringify(task));
  check(task.status === 'completed', 'the update task completes', task);
  const after = await call('query_directory_services', {});
  check(after.configuration.timeout === 20 && after.configuration.credential.password === '[REDACTED]',
    'the new timeout is stored, the password kept', after);

  const leave = { credential: { credential_type: 'KERBEROS_USER', username: 'Administrator', password: leavePassword } };
  const leavePreview = await call('leave_directory_service', leave, tokenClient);
  check(leavePreview.executed === false && /^[0-9a-f]{32}$/.test(leavePreview.confirmation_token),
    'a leave preview with a token', leavePreview);
  const left = await call('leave_directory_service', { ...leave, confirmation_token: leavePreview.confirmation_token },
    tokenClient);
  check(left.status === 'submitted' && typeof left.task_id === 'string', 'the token leaves the domain', left);
  await call('tasks_get', { task_id: left.task_id }, tokenClient);
  const status = await call('get_directory_service_status', {}, tokenClient);
  check(status.message === 'No directory service configured', 'the domain is left', status);

  for (const text of [...texts, ...asked.map((a) => a.message)]) {
    for (const secret of [...secrets, leavePassword]) check(!text.includes(secret), 'no secret is shown', secret);
  }
});
