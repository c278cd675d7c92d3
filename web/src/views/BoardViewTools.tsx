import { useSearchParams } from 'react-router';
import { ViewTools } from './ViewTools';

/** The tools of the deal view open on the board (`/pipeline?view=`). */
export function BoardViewTools() {
  const [search] = useSearchParams();
  const raw = search.get('view');
  const id = raw === null ? NaN : Number(raw);
  return <ViewTools entity="deal" viewId={Number.isFinite(id) ? id : null} />;
}
