import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, staticUrl, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

async function table(n: number): Promise<Page> {
  const page = await s.newPage();
  await page.goto(`${staticUrl()}/dist-e2e/e2e/records.html?n=${n}`);
  await page.getByRole('grid', { name: 'Rows' }).waitFor();
  return page;
}
const rowsInPage = (page: Page) => page.locator('[data-row-id]').count();
const body = (page: Page) => page.getByTestId('record-table-body');

describe('record table in the browser', () => {
  it('renders all 50 rows; 51 are virtualised to the visible ones plus 32', async () => {
    const fifty = await table(50);
    expect(await rowsInPage(fifty)).toBe(50);
    await fifty.close();
    const many = await table(51);
    const visible = Math.ceil((await body(many).evaluate((el) => el.clientHeight)) / 36) + 1;
    const count = await rowsInPage(many);
    expect(count).toBeLessThan(51);
    expect(count).toBeLessThanOrEqual(visible + 32);
    await many.close();
  });

  it('keeps only the visible rows plus overscan at 10,000 rows, also after scrolling', async () => {
    const page = await table(10_000);
    await page.evaluate(() => (window as any).qvTable.scrollTo(5_000, true));
    await expect.poll(() => page.locator('[data-row-id="5001"]').count()).toBe(1);
    expect(await rowsInPage(page)).toBeLessThanOrEqual(Math.ceil(368 / 36) + 1 + 32);
    await page.close();
  });

  it('a new version remounts the body', async () => {
    const page = await table(100);
    // The rows' box follows the sticky header inside the scroller.
    await body(page).evaluate((el) => ((el.lastElementChild as any).__old = true));
    await page.evaluate(() => (window as any).qvTable.setVersion('v2'));
    await expect.poll(() => body(page).evaluate((el) => (el.lastElementChild as any).__old === true)).toBe(false);
    expect(await rowsInPage(page)).toBeGreaterThan(0);
    await page.close();
  });

  it.each([50, 1000])('scrollTo at %d rows: nearest edge, instantly when asked, smoothly otherwise', async (n) => {
    const page = await table(n);
    const top = () => body(page).evaluate((el) => el.scrollTop);
    const height = await body(page).evaluate((el) => el.clientHeight);
    // Instant and to the nearest edge: right after the call row 41 ends at the bottom of the view
    // (the rows start under the 32 px header that scrolls with them).
    const after = await page.evaluate(() => {
      (window as any).qvTable.scrollTo(40, true);
      return document.querySelector('[data-testid="record-table-body"]')!.scrollTop;
    });
    expect(Math.abs(after - (32 + 41 * 36 - height))).toBeLessThanOrEqual(2);
    // Smooth: sampled every frame in the page, the position passes through values in between.
    const samples = await page.evaluate(async () => {
      const el = document.querySelector('[data-testid="record-table-body"]')!;
      const seen = [el.scrollTop];
      (window as any).qvTable.scrollTo(0, false);
      const end = performance.now() + 1500;
      while (performance.now() < end && el.scrollTop !== 0) {
        await new Promise((r) => requestAnimationFrame(r));
        seen.push(el.scrollTop);
      }
      return seen;
    });
    expect(samples.some((t) => t > 0 && t < samples[0])).toBe(true);
    await expect.poll(top).toBe(0);
    await page.close();
  });

  it('j moves the cursor and keeps it in view', async () => {
    const page = await table(200);
    for (let i = 0; i < 20; i++) await page.keyboard.press('j');
    const cursor = page.locator('[aria-selected="true"]');
    await expect.poll(() => cursor.getAttribute('data-row-id')).toBe('20');
    // Smooth scrolling brings the cursor row inside the 400 px view.
    await expect
      .poll(
        async () => {
          const box = await cursor.boundingBox();
          return box !== null && box.y + box.height <= 402;
        },
        { timeout: 5_000 },
      )
      .toBe(true);
    await page.close();
  });
});
