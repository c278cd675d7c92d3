// How the browser tests start Debian's chromium: its headless shell (the browser without its
// window layer; the full browser in headless mode took twice the CPU for the same suite), with
// nothing that phones home. QV_CHROMIUM names another build.
export const chromiumPath = () => process.env.QV_CHROMIUM ?? '/usr/bin/chromium-headless-shell';

export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
