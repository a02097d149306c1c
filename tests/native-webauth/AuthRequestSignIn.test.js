'use strict';
// Real sign-ins in the WebKitGTK window against a site on 127.0.0.1. Runs on the X server of
// with-xvfb.sh, which outlives the addon's teardown (GTK ends the process when its display
// goes away first).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, startSite, track, helperChildren, eventually } = require('./helpers');

const CALLBACK = 'myapp://auth/callback?code=4%2F0Ab-x_y&state=s%20t';
const HEADERS = { 'X-Client': 'parlune-shell', Authorization: 'Bearer t0ken' };
const html = (body) => (request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  response.end(`<!doctype html><title>Sign in</title>${body}`);
};

const { AuthRequest } = loadAddon();
let site;

test.before(async () => {
  assert.ok(process.env.DISPLAY, 'run under with-xvfb.sh');
  site = await startSite({
    // The sign-in page only lets the shell in with its extra header fields.
    '/signin': (request, response) => {
      const ok = request.headers['x-client'] === 'parlune-shell' && request.headers.authorization === 'Bearer t0ken';
      response.writeHead(302, { Location: ok ? CALLBACK : 'myapp://auth/callback?error=missing-headers' });
      response.end();
    },
    '/wait': html('<p>Enter your password</p>'),
    // A scheme that merely starts with the callback scheme must not end the sign-in.
    '/elsewhere': html(
      '<iframe src="myappx://auth/callback?wrong=1"></iframe>' +
        '<script>setTimeout(() => { location.href = "myapp://auth/callback?right=1"; }, 300);</script>',
    ),
    '/close': html('<script>window.close()</script>'),
    // Leaves a cookie and a stored value behind, then reads them back.
    '/remember': (request, response) => {
      response.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Set-Cookie': 'session=s3cret; Path=/; Max-Age=3600',
      });
      response.end(
        '<!doctype html><script>localStorage.setItem("who", "me"); location.href = "/recall";</script>',
      );
    },
    '/recall': html(
      '<script>location.href = "myapp://auth/callback?cookie=" + encodeURIComponent(document.cookie) +' +
        ' "&stored=" + encodeURIComponent(localStorage.getItem("who") ?? "");</script>',
    ),
  });
});

test.after(() => site?.close());

const request = (path, extra = {}) =>
  new AuthRequest({ url: `${site.origin}${path}`, callbackScheme: 'myapp', windowHandle: Buffer.alloc(8), ...extra });

test('a display is there, so the session is available', () => {
  assert.equal(AuthRequest.isAvailable(), true);
});

test('the page gets the extra headers, its redirect to the callback scheme resolves with that URL, and a second start is refused', { timeout: 120000 }, async () => {
  let outcome;
  let tracker;
  (() => {
    const signIn = request('/signin', { headers: HEADERS });
    outcome = signIn.start();
    assert.throws(() => signIn.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    tracker = track(signIn);
    outcome.then(() => {
      assert.throws(() => signIn.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
      assert.throws(() => signIn.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    });
  })();
  assert.equal(await outcome, CALLBACK);
  const first = site.requests.find((r) => r.path === '/signin');
  assert.equal(first.headers['x-client'], 'parlune-shell');
  assert.equal(await tracker.collected(), true, 'a completed request must be collectable');
});

test('each sign-in has a fresh private profile: cookies and stored values do not outlive it', { timeout: 180000 }, async () => {
  // Within one sign-in both are kept ...
  assert.equal(await request('/remember').start(), 'myapp://auth/callback?cookie=session%3Ds3cret&stored=me');
  const before = site.requests.filter((r) => r.path === '/recall').length;
  // ... and the next sign-in starts without them.
  assert.equal(await request('/recall').start(), 'myapp://auth/callback?cookie=&stored=');
  const recalls = site.requests.filter((r) => r.path === '/recall');
  assert.equal(recalls.length, before + 1);
  assert.equal(recalls.at(-1).headers.cookie, undefined);
});

test('only the whole callback scheme ends the sign-in', { timeout: 120000 }, async () => {
  assert.equal(await request('/elsewhere').start(), 'myapp://auth/callback?right=1');
});

test('a running request is held; cancel() rejects it with "canceled" at once, lets it go and leaves no process behind', { timeout: 120000 }, async () => {
  let running;
  let outcome;
  (() => {
    const signIn = request('/wait');
    outcome = signIn.start();
    running = new WeakRef(signIn);
  })();
  await site.waitFor('/wait');
  assert.equal(helperChildren().length, 1, 'the sign-in window runs in one helper process');
  const tracker = track(running.deref());
  assert.equal(await tracker.collected(), false, 'a running request must not be collected');
  (() => {
    const signIn = running.deref();
    assert.equal(signIn.cancel(), undefined);
    assert.throws(() => signIn.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
    assert.throws(() => signIn.start(), { message: 'this auth request is in an invalid state, cannot be started' });
  })();
  await assert.rejects(outcome, (error) => error.constructor === Error && error.message === 'canceled' && !('code' in error));
  running = null;
  assert.equal(await tracker.collected(), true, 'a canceled request must be collectable');
  // A busy machine takes seconds to unmap an ending helper's memory before it can be reaped.
  assert.ok(await eventually(() => helperChildren().length === 0, 90000), `left behind: ${helperChildren()}`);
});

test('a page that closes its window ends the sign-in as the user cancelling it', { timeout: 120000 }, async () => {
  await assert.rejects(request('/close').start(), (error) => {
    assert.equal(error.code, 1);
    assert.equal(error.message, 'The sign-in was canceled.');
    assert.ok(!('info' in error));
    return true;
  });
});

test('a page that is not on the web is refused at start, with nothing left behind', async () => {
  let unhandled = null;
  const onUnhandled = (reason) => (unhandled = reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    for (const url of ['file:///etc/passwd', 'ftp://127.0.0.1/']) {
      const signIn = new AuthRequest({ url, callbackScheme: 'myapp', windowHandle: Buffer.alloc(8) });
      assert.throws(() => signIn.start(), { message: 'auth request could not be started for an unknown reason' });
      assert.throws(() => signIn.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    }
    let refused;
    (() => {
      const invalidScheme = request('/signin', { callbackScheme: 'https' });
      assert.throws(() => invalidScheme.start(), { message: 'auth request could not be started for an unknown reason' });
      refused = track(invalidScheme);
    })();
    assert.equal(await refused.collected(), true, 'a refused request must be collectable');
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(unhandled, null);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});
