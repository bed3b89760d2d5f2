// The official TypeScript SDK client drives the monitoring tools end to
// end: each reporting metrics tool and query_vms once, against the
// simulator's reporting history and virtual machines.
import { runFamilyScript } from './family_harness.mjs';
import { check, textOf } from './harness.mjs';

const calls = [
  ['get_system_metrics', {}, (r) => r.cpu?.unit === '%CPU' && r.cpu.data_sample.length === 20],
  ['get_network_metrics', { unit: 'DAY' }, (r) => r.igb0?.unit === 'Kilobits/s' && r.igb0.data_points_total === 288],
  ['get_disk_metrics', { type: 'disktemp' }, (r) => r.ada0?.unit === 'Celsius'],
  ['get_arc_metrics', {}, (r) => r.arcsize?.data_sample.length === 20 && !('errors' in r)],
  ['get_ups_metrics', { graphs: ['upsvoltage'] }, (r) => Object.keys(r.upsvoltage).join() === 'battery,input,output'],
  ['query_vms', { state: 'RUNNING' }, (r) => r.vm_count === 2 && r.state_filter === 'RUNNING'],
];

runFamilyScript('get_arc_metrics', 'monitoring', async (client) => {
  for (const [name, args, ok] of calls) {
    const result = await client.callTool({ name, arguments: args });
    const text = textOf(result);
    check(result.isError !== true, `${name} succeeds`, text);
    check(ok(JSON.parse(text)), `${name} replies as expected`, text);
  }
  const vms = textOf(await client.callTool({ name: 'query_vms', arguments: {} }));
  check(!vms.includes('spice-'), 'no display password leaves the server', vms);
});
