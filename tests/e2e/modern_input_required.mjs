// The 2026-07-28 client confirms a destructive tool through an input_required
// result: the client answers the embedded form and repeats the call with
// inputResponses and the same requestState.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import {
  check, destructiveArgs, destructiveTool, requireTool, run, serverParams, startSim, tap, textOf,
} from './harness.mjs';

run(async () => {
  const sim = await startSim();
  const transport = new StdioClientTransport(serverParams(sim));
  const client = new Client({ name: 'velmora-e2e', version: '1.0.0' },
    { capabilities: { elicitation: { form: {} } }, versionNegotiation: { mode: { pin: '2026-07-28' } } });
  const asked = [];
  let answer;
  client.setRequestHandler('elicitation/create', async (request) => {
    asked.push(request.params);
    return answer;
  });
  try {
    await client.connect(transport);
    const seen = tap(transport);
    const { tools } = await client.listTools();
    requireTool(tools.map((t) => t.name), destructiveTool, 'the destructive tool this script confirms');

    answer = { action: 'decline' };
    const declined = await client.callTool({ name: destructiveTool, arguments: destructiveArgs });
    check(asked.length === 1, 'one input request for the decline', asked);
    check(asked[0].mode === 'form' && asked[0].requestedSchema?.properties?.approved?.type === 'boolean',
      'form asking for approved', asked[0]);
    const required = seen.find((m) => m.result?.resultType === 'input_required');
    check(required && typeof required.result.requestState === 'string', 'input_required with requestState', required);
    check(required.result.inputRequests?.confirm?.method === 'elicitation/create', 'confirm input request', required);
    check(!seen.some((m) => m.method === 'elicitation/create'), 'no server request');
    console.log(`declined: ${textOf(declined)}`);
    check(declined.isError === true && /was NOT executed: .*declined.*; nothing was executed$/.test(textOf(declined)),
      'a decline executes nothing', textOf(declined));

    answer = { action: 'accept', content: { approved: true } };
    const accepted = await client.callTool({ name: destructiveTool, arguments: destructiveArgs });
    check(asked.length === 2, 'one input request for the accept', asked);
    console.log(`accepted: ${textOf(accepted)}`);
    // The approval reached the execute step (whatever the appliance then said).
    check(!/NOT executed|confirmation_token/.test(textOf(accepted)), 'an accept executes', textOf(accepted));
  } finally {
    await client.close();
    sim.stop();
  }
  return 0;
});
