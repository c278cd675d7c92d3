import { PageHeader } from './PageHeader';

// Screens mount into their routes as they are built; until then each route shows its header
// over an empty content area.
export function EmptyScreen({ title }: { title: string }) {
  return (
    <div className="flex h-full flex-col">
      <PageHeader title={title} />
      <main aria-label={title} className="flex-1 overflow-auto" />
    </div>
  );
}
