import { describe, expect, it } from 'vitest';
import { enabledTools, readMcpInfo, toggledTools, toolLabel, type McpTool } from './aiapps';

const catalogue: McpTool[] = ['search_records', 'get_contact', 'get_deal', 'forecast'].map((name) => ({ name, description: `${name} tool` }));

describe('connect AI apps', () => {
  it.each([
    ['search_records', 'Search'],
    ['get_business_profile', 'Business profile'],
    ['get_attachment_text', 'Attached files'],
    ['some_new_tool', 'some new tool'],
    ['constructor', 'constructor'],
  ])('label of %s', (name, want) => expect(toolLabel(name)).toBe(want));

  it.each([
    // Stored, switched, on?, stored after: catalogue order, unknown names dropped.
    ['search_records,bogus_tool', 'get_deal', true, 'search_records,get_deal'],
    ['search_records,get_deal', 'search_records', false, 'get_deal'],
    ['forecast, get_contact', 'search_records', true, 'search_records,get_contact,forecast'],
    ['', 'forecast', true, 'forecast'],
    [undefined, 'forecast', false, ''],
    ['get_deal', 'get_deal', false, ''],
  ])('%s with %s switched %s stores %s', (stored, name, on, want) => expect(toggledTools(catalogue, stored, name, on)).toBe(want));

  it('reads the stored list', () => {
    expect([...enabledTools(' a ,,b,')]).toEqual(['a', 'b']);
    expect(enabledTools(undefined).size).toBe(0);
  });

  it('takes only an answer of the expected shape', () => {
    expect(readMcpInfo(null)).toBeNull();
    expect(readMcpInfo({ claudeDesktop: '{}', tools: [] })).toBeNull();
    const info = readMcpInfo({ path: '/x', ready: true, claudeDesktop: '{}', claudeCode: 'claude', tools: [{ name: 'a', description: 'A' }, { name: 1 }] });
    expect(info?.tools).toEqual([{ name: 'a', description: 'A' }]);
    expect(info?.ready).toBe(true);
  });
});
