import { feed, streamDeltas } from './stream-feed';

// The floor of the assistant benchmark: the same pieces appended to one text node by a bare
// animation-frame loop.
const node = document.createTextNode('');
document.getElementById('root')!.appendChild(node);
let waiting = '';
let frame = 0;
let updates = 0;
const flush = () => {
  frame = 0;
  node.appendData(waiting);
  waiting = '';
  updates++;
};

const w = window as unknown as Record<string, unknown>;
w.qvRun = async (n: number, perSecond: number) => {
  updates = 0;
  await feed(streamDeltas(n), perSecond, (text) => {
    waiting += text;
    if (frame === 0) frame = requestAnimationFrame(flush);
  });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { updates, chars: node.length };
};
w.qvReady = true;
