import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import '../src/theme/index.css';
import { LiveAnswer } from '../src/assistant/AnswerText';
import { assistantStore, handleAiEvent } from '../src/assistant/assistantStore';
import { feed, streamDeltas } from './stream-feed';

// The live answer of one thread fed `ai:delta` events through `handleAiEvent` (the assistant
// benchmark); `qvRun(n, perSecond)` answers how many store changes the feed made.
assistantStore.setState({ live: new Map([[1, { text: '', tools: [], error: null, question: 'q' }]]) });
let updates = 0;
assistantStore.subscribe(() => updates++);

createRoot(document.getElementById('root')!).render(
  <MemoryRouter>
    <LiveAnswer threadId={1} />
  </MemoryRouter>,
);

const w = window as unknown as Record<string, unknown>;
w.qvRun = async (n: number, perSecond: number) => {
  updates = 0;
  await feed(streamDeltas(n), perSecond, (text) => handleAiEvent({ type: 'delta', threadId: 1, text }));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { updates, chars: assistantStore.getState().live.get(1)!.text.length };
};
w.qvReady = true;
