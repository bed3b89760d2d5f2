// The official TypeScript SDK client (legacy generation) confirms a
// destructive tool through form elicitation: the server sends its own
// elicitation/create request; a decline executes nothing, an accept runs it.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import {
  check, destructiveArgs, destructiveTool, requireTool, run, serverParams, startSim, tap, textOf,
} from './harness.mjs';

run(async () => {
  const sim = await startSim();
  const transport = new StdioClientTransport(serverParams(sim));
  const client = new Client({ name: 'velmora-e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {} } } });
  const asked = [];
  let answer;
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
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
    check(asked.length === 1, 'one elicitation for the decline', asked);
    const form = asked[0];
    check(form.mode === 'form', 'form mode', form);
    check(typeof form.message === 'string' && form.message.length > 0, 'prompt message', form);
    check(form.requestedSchema?.properties?.approved?.type === 'boolean', 'approved boolean', form.requestedSchema);
    check(JSON.stringify(form.requestedSchema.required) === '["approved"]', 'approved required', form.requestedSchema);
    check(seen.some((m) => m.method === 'elicitation/create'), 'elicitation came as a server request');
    console.log(`declined: ${textOf(declined)}`);
    check(declined.isError === true && /was NOT executed: .*declined.*; nothing was executed$/.test(textOf(declined)),
      'a decline executes nothing', textOf(declined));

    answer = { action: 'accept', content: { approved: true } };
    const accepted = await client.callTool({ name: destructiveTool, arguments: destructiveArgs });
    check(asked.length === 2, 'one elicitation for the accept', asked);
    console.log(`accepted: ${textOf(accepted)}`);
    // The approval reached the execute step (whatever the appliance then said).
    check(!/NOT executed|confirmation_token/.test(textOf(accepted)), 'an accept executes', textOf(accepted));
  } finally {
    await client.close();
    sim.stop();
  }
  return 0;
});
