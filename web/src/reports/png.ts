// The chart's SVG as a PNG: computed styles inlined (the copy leaves the page's style sheets
// behind), drawn at twice the size on a padded canvas of the page's background colour.

export const inlinedProps = [
  'fill',
  'fill-opacity',
  'stroke',
  'stroke-width',
  'stroke-dasharray',
  'stroke-opacity',
  'opacity',
  'font-family',
  'font-size',
  'font-weight',
  'text-anchor',
  'dominant-baseline',
] as const;

/** Clones `svg` and writes each element's computed properties inline, walking both trees together. */
export function inlineStyles(svg: SVGSVGElement): SVGSVGElement {
  const clone = svg.cloneNode(true) as SVGSVGElement;
  const walk = (from: Element, to: Element) => {
    const cs = getComputedStyle(from);
    const style = (to as SVGElement).style;
    for (const p of inlinedProps) style.setProperty(p, cs.getPropertyValue(p));
    const a = from.children;
    const b = to.children;
    for (let i = 0; i < a.length && i < b.length; i++) walk(a[i]!, b[i]!);
  };
  walk(svg, clone);
  return clone;
}

export const pngPadding = 16;

export async function chartPng(svg: SVGSVGElement, background: string): Promise<string> {
  const box = svg.getBoundingClientRect();
  const w = Math.round(box.width);
  const h = Math.round(box.height);
  const clone = inlineStyles(svg);
  clone.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  clone.setAttribute('width', String(w));
  clone.setAttribute('height', String(h));
  const text = new XMLSerializer().serializeToString(clone);
  const url = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;
  const img = new Image();
  await new Promise<void>((ok, fail) => {
    img.onload = () => ok();
    img.onerror = () => fail(new Error('The chart could not be drawn'));
    img.src = url;
  });
  const scale = 2;
  const canvas = document.createElement('canvas');
  canvas.width = (w + 2 * pngPadding) * scale;
  canvas.height = (h + 2 * pngPadding) * scale;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('The chart could not be drawn');
  ctx.scale(scale, scale);
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, w + 2 * pngPadding, h + 2 * pngPadding);
  ctx.drawImage(img, pngPadding, pngPadding, w, h);
  return canvas.toDataURL('image/png');
}
