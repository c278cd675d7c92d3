import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { framedHtml, frameHeight, heightFromMessage, pagesFromMessage, type Paper } from './quoteMath';
import { useLatestState } from '../records/useLatest';

// The live preview: the backend's page for the quote in a frame sandboxed to scripts only (an
// opaque origin, so the page reaches nothing of ours), scaled down to its pane.

/** The framed page for a quote, asked 300 ms after `trigger` last changed; older answers dropped. */
export function usePreviewHtml(id: number, trigger: string, letter: boolean, style: string) {
  const { data: html, loading: updating } = useLatestState(async () => framedHtml(await api.quoteHtml(id, letter, style)), [id, trigger, letter, style], {
    defer: 300,
  });
  return { html, updating };
}

/** The page frame: paper-wide, as tall as its pages measure (or their posted count), never scaled up. */
export function PageFrame({ html, paper, title }: { html: string | null; paper: Paper; title: string }) {
  const box = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const [width, setWidth] = useState(0);
  const [pages, setPages] = useState(1);
  // The height the frame measured its pages at, posted whenever it changes; null until it speaks.
  const [measured, setMeasured] = useState<number | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Listening from the commit on, so a frame mounted with its page cannot speak first.
  useLayoutEffect(() => {
    const onMessage = (e: MessageEvent) => {
      // Only this frame's own window speaks for it.
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const n = pagesFromMessage(e.data);
      if (n === null) return;
      setPages(n);
      setMeasured(heightFromMessage(e.data, paper));
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [paper]);

  const height = measured ?? frameHeight(pages, paper);
  const scale = Math.min(1, width / paper.width);
  return (
    <div ref={box} className="w-full">
      {/* The page lays itself out once, as it loads: only in a box that is laid out itself. */}
      {html !== null && width > 0 && (
        <div style={{ height: height * scale, width: paper.width * scale }} className="mx-auto overflow-hidden">
          <iframe
            ref={frame}
            title={title}
            sandbox="allow-scripts"
            srcDoc={html}
            scrolling="no"
            width={paper.width}
            height={height}
            data-pages={pages}
            style={{ transform: `scale(${scale})`, transformOrigin: 'top left', border: 0, display: 'block' }}
          />
        </div>
      )}
    </div>
  );
}
