// How the browser tests start Debian's chromium: headless, with nothing that phones home.
export const chromiumPath = () => process.env.QV_CHROMIUM ?? '/usr/bin/chromium';

export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
