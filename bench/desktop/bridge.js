// Runs in the main page of a development build (QUORVANE_TEST_SCRIPT): the bridge round trip of
// 1,000 trivial calls beside the bare WebKit message round trip on the same view (a message the
// program answers at once on its GTK thread), reported as perf_mark log lines.
(async () => {
  if (location.hash.startsWith('#/capture')) return;
  const token = window.__quorvaneToken;
  const h = window.webkit.messageHandlers;
  const n = 1000;
  const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
  const run = async (msg) => {
    const ts = [];
    for (let i = 0; i < 50; i++) await h.invoke.postMessage(msg);  // warm-up
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await h.invoke.postMessage(msg);
      ts.push(performance.now() - t0);
    }
    return ts;
  };
  // Trivial: a command name the registry does not know (lookup, worker pool, envelope, reply).
  const bridge = await run({ token, command: 'bench_noop', args: '{}' });
  // Floor: no token, answered on the GTK thread without a worker or a command.
  const bare = await run({ command: 'bench_noop', args: '{}' });
  const f = (x) => x.toFixed(3);
  const line = `bench bridge p50=${f(pct(bridge, 50))}ms p99=${f(pct(bridge, 99))}ms ` +
    `bare p50=${f(pct(bare, 50))}ms p99=${f(pct(bare, 99))}ms`;
  await h.invoke.postMessage({ token, command: 'perf_mark', args: JSON.stringify({ name: line }) });
})();
