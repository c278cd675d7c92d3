// Runs in both pages of a development build (QUORVANE_TEST_SCRIPT) and reports as perf_mark
// log lines, once the interface's own start-up is over:
// - the bridge round trip of 1,000 trivial calls beside the bare WebKit message round trip on
//   the same view (a message the program answers at once on its GTK thread);
// - the start-up snapshot (get_bootstrap_data) through the bridge, until its text is in the
//   page (run.sh measures the same call over HTTP);
// - events sent to both views: 1,000 page events, each delivered to the main and the capture
//   page, timed until the capture page has seen the last one.
(async () => {
  const win = location.hash.startsWith('#/capture') ? 'capture' : 'main';
  const token = window.__quorvaneToken;
  const h = window.webkit.messageHandlers;
  // Every event reaches this hook first, whether or not the page's runtime is up.
  const waiters = {};
  const counts = {};
  let inner = window.__quorvane;
  Object.defineProperty(window, '__quorvane', {
    configurable: true,
    get: () => ({ dispatch: (e, p) => {
      counts[e] = (counts[e] ?? 0) + 1;
      for (const w of waiters[e] ?? []) w(p);
      if (inner) inner.dispatch(e, p);
    } }),
    set: (v) => { inner = v; },
  });
  const next = (e, pred = () => true) => new Promise((resolve) => {
    (waiters[e] ??= []).push((p) => { if (pred(p)) resolve(p); });
  });
  const emit = (event, payload) => h.emit.postMessage({ token, event, payload });
  const n = 1000;

  if (win === 'capture') {
    await next('bench:ping');
    emit('bench:pong', null);
    await next('bench:tick', (p) => p === n - 1);
    emit('bench:seen', counts['bench:tick']);
    return;
  }

  // The interface loads its own 100k snapshot first; measure once that is over.
  await new Promise((r) => setTimeout(r, 30000));
  const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
  const f = (x) => x.toFixed(3);
  const mark = (line) => h.invoke.postMessage({ token, command: 'perf_mark', args: JSON.stringify({ name: line }) });
  const run = async (msg, count) => {
    const ts = [];
    for (let i = 0; i < Math.min(50, count); i++) await h.invoke.postMessage(msg);  // warm-up
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      await h.invoke.postMessage(msg);
      ts.push(performance.now() - t0);
    }
    return ts;
  };
  // Trivial: a command name the registry does not know (lookup, worker pool, envelope, reply).
  const bridge = await run({ token, command: 'bench_noop', args: '{}' }, n);
  // Floor: no token, answered on the GTK thread without a worker or a command.
  const bare = await run({ command: 'bench_noop', args: '{}' }, n);
  // The page's clock counts whole milliseconds: the mean (of the summed times) carries the detail.
  const mean = (xs) => (xs.reduce((a, b) => a + b, 0) * 1000) / xs.length;
  await mark(`bench bridge p50=${f(pct(bridge, 50))}ms p99=${f(pct(bridge, 99))}ms mean=${f(mean(bridge))}us ` +
    `bare p50=${f(pct(bare, 50))}ms p99=${f(pct(bare, 99))}ms mean=${f(mean(bare))}us`);

  // The snapshot: one warm-up, then ten, until its text is in the page; then its parse there
  // (the part of the interface's start-up that HTTP pays too).
  const snap = { token, command: 'get_bootstrap_data', args: '{}' };
  const text = await h.invoke.postMessage(snap);
  const snaps = [];
  for (let i = 0; i < 10; i++) {
    const t0 = performance.now();
    await h.invoke.postMessage(snap);
    snaps.push(performance.now() - t0);
  }
  const parses = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - t0);
  }
  await mark(`bench snapshot bridge p50=${f(pct(snaps, 50))}ms max=${f(Math.max(...snaps))}ms chars=${text.length} ` +
    `parse p50=${f(pct(parses, 50))}ms`);

  // Events to both views: the capture page answers once it listens.
  const pong = next('bench:pong');
  const ping = setInterval(() => emit('bench:ping', null), 300);
  await pong;
  clearInterval(ping);
  const seen = next('bench:seen');
  const t0 = performance.now();
  for (let i = 0; i < n; i++) emit('bench:tick', i);
  const got = await seen;
  const per = ((performance.now() - t0) * 1000) / n;
  await mark(`bench emit two views per event=${f(per)}us events=${n} capture saw=${got}`);
})();
