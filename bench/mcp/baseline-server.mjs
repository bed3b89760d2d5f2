// The baseline of the stdio benchmark: the smallest useful MCP server built
// on the TypeScript SDK, with one tool that answers at once without I/O.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';

const server = new McpServer({ name: 'bench-baseline', version: '1.0.0' });
server.registerTool(
  'ping',
  { description: 'Answers pong', annotations: { readOnlyHint: true, openWorldHint: false } },
  async () => ({ content: [{ type: 'text', text: 'pong' }] }),
);
await server.connect(new StdioServerTransport());
