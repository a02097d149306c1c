'use strict';
// Real sign-ins whose page loses its web process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childrenOf, helperChildren, pidOf } = require('./helpers');
const { CALLBACK, HEADERS, signInSite } = require('./signInSite');

const signIn = signInSite();
const asked = (path) => signIn.site.requests.filter((r) => r.path === path);

// Starts a sign-in of `path`; a sign-in that never ends fails its test when the test's time is
// up, and must not keep the file running after that.
function startSignIn(t, path, extra) {
  const earlier = new Set(helperChildren().map(pidOf));
  const request = signIn.request(path, extra);
  const outcome = request.start();
  const run = { outcome, ended: false, helper: null };
  outcome.then(() => (run.ended = true), () => (run.ended = true));
  t.signal.addEventListener('abort', () => run.ended || request.cancel(), { once: true });
  [run.helper] = helperChildren().map(pidOf).filter((pid) => !earlier.has(pid));
  return run;
}

// Ends the web processes of the sign-in's helper, as a crash would.
function killWebProcesses(run) {
  const running = childrenOf(run.helper, 'WebKitWebProces').filter((entry) => !entry.endsWith(' Z'));
  assert.ok(running.length > 0, 'the page is shown by a web process of the helper');
  for (const pid of running.map(pidOf)) process.kill(pid, 'SIGKILL');
}

test('a page whose web process ends is asked for afresh, with its header fields, and the sign-in still ends', { timeout: 180000 }, async (t) => {
  const run = startSignIn(t, '/fragile', { headers: HEADERS });
  await signIn.site.waitFor('/fragile');
  killWebProcesses(run);
  assert.equal(await run.outcome, CALLBACK);
  assert.ok(asked('/fragile').length >= 2);
  assert.equal(asked('/fragile').at(-1).headers['x-client'], 'parlune-shell');
});

test('a page that keeps losing its web process ends the sign-in as the user closing it', { timeout: 300000 }, async (t) => {
  const before = asked('/wait').length;
  const run = startSignIn(t, '/wait');
  const ended = run.outcome.then(() => {}, () => {});
  for (let kills = 0; !run.ended; kills++) {
    await Promise.race([signIn.site.waitFor('/wait', before + kills + 1), ended]);
    if (!run.ended) killWebProcesses(run);
  }
  await assert.rejects(run.outcome, { code: 1, message: 'The sign-in was canceled.' });
  // The first page and three fresh tries, however the processes ended.
  assert.ok(asked('/wait').length - before <= 4, `asked ${asked('/wait').length - before} times`);
});
