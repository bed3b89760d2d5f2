// The frame of the tool-family scripts: the official TypeScript SDK client
// connected to velmora-mcp against a fresh simulated appliance, the tool
// listing checked, and the script skipped when the family's tool is not
// registered in this build.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { checkToolList, run, serverParams, SKIP, startSim } from './harness.mjs';

export function runFamilyScript(tool, family, body) {
  run(async () => {
    const sim = await startSim();
    const client = new Client({ name: 'velmora-e2e', version: '1.0.0' }, { capabilities: {} });
    await client.connect(new StdioClientTransport(serverParams(sim)));
    try {
      if (!checkToolList((await client.listTools()).tools).includes(tool)) {
        console.log(`SKIP: the ${family} tools are not registered in this build`);
        return SKIP;
      }
      await body(client);
    } finally {
      await client.close();
      sim.stop();
    }
    return 0;
  });
}
