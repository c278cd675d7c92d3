import { readdirSync } from 'node:fs';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// The folders of src/, lowest first. A folder may import only the folders before it, so no import
// climbs and no two folders import each other. The foundation comes first (the backend's
// transport, the typed API, the store, formatting and primitives, the shared actions), then the
// shell every screen uses (page header, routes, the frame's context, settings blocks), then the
// features in an order that follows their use of each other, and the frame that mounts them last.
// A new import from a later folder means the code belongs lower, or the order below changes.
export const layers = [
  'platform',
  'backend',
  'theme',
  'api',
  'store',
  'format',
  'ui',
  'toast',
  'actions',
  'shell',
  'records',
  'pickers',
  'fields',
  'views',
  'activities',
  'attachments',
  'compose',
  'followups',
  'plans',
  'quotes',
  'assistant',
  'automation',
  'capture',
  'import-export',
  'reports',
  'dashboards',
  'deals',
  'contacts',
  'companies',
  'leads',
  'pipeline',
  'palette',
  'today',
  'settings',
  'app',
];

// A folder missing from the order would go unchecked.
const folders = readdirSync(new URL('./src', import.meta.url), { withFileTypes: true }).filter((d) => d.isDirectory());
const unplaced = folders.map((d) => d.name).filter((n) => !layers.includes(n));
if (unplaced.length > 0) throw new Error(`web/eslint.config.js: place src/${unplaced.join(', src/')} in the layers`);

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** For each folder: relative imports of any later folder (and of the entry point) are refused. */
const layerRules = layers.map((folder, i) => {
  const later = [...layers.slice(i + 1), 'main'].map(escape).join('|');
  return {
    files: folder === 'platform' ? ['src/platform.ts'] : [`src/${folder}/**/*.{ts,tsx}`],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              caseSensitive: true,
              regex: folder === 'platform' ? '^\\./' : `^(\\.\\./)+(${later})(/|$)`,
              message: `${folder} may import only the folders before it in the layers of web/eslint.config.js: move the shared code down, or reorder the layers.`,
            },
          ],
        },
      ],
    },
  };
});

export default [
  { ignores: ['dist/**', 'dist-e2e/**', 'node_modules/**', 'bench/**'] },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    plugins: { 'react-hooks': reactHooks, '@typescript-eslint': tseslint.plugin },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  {
    // The product's code names its types; tests may stub loosely.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}'],
    rules: { '@typescript-eslint/no-explicit-any': 'error' },
  },
  {
    // Server state loads through records/useLatest, which alone drops answers to older inputs.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/records/useLatest.ts', 'src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-syntax': [
        'error',
        {
          selector:
            "CallExpression[callee.name=/^use(Layout)?Effect$/] > ArrowFunctionExpression > BlockStatement > ReturnStatement > ArrowFunctionExpression AssignmentExpression[left.type='Identifier'][right.type='Literal']",
          message: "A flag an effect's cleanup flips to drop a late answer is a hand-written stale-answer guard: load with useLatest (records/useLatest) instead.",
        },
        {
          selector: "CallExpression[callee.name=/^use(Layout)?Effect$/] UpdateExpression[argument.type='MemberExpression'][argument.property.name='current']",
          message: 'A request counter in an effect is a hand-written stale-answer guard: load with useLatest (records/useLatest) instead.',
        },
      ],
    },
  },
  ...layerRules,
];
