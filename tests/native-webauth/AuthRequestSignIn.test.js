'use strict';
// Real sign-ins in the WebKitGTK window: the callback, the extra header fields, and what
// starts no window at all.
const test = require('node:test');
const assert = require('node:assert/strict');
const { track } = require('./helpers');
const { CALLBACK, HEADERS, signInSite } = require('./signInSite');

const signIn = signInSite();
const { AuthRequest } = signIn;

test('a display is there, so the session is available', () => {
  assert.equal(AuthRequest.isAvailable(), true);
});

test('the page gets the extra headers, its redirect to the callback scheme resolves with that URL, and a second start is refused', { timeout: 120000 }, async () => {
  let outcome;
  let tracker;
  (() => {
    const request = signIn.request('/signin', { headers: HEADERS });
    outcome = request.start();
    assert.throws(() => request.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    tracker = track(request);
    outcome.then(() => {
      assert.throws(() => request.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
      assert.throws(() => request.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    });
  })();
  assert.equal(await outcome, CALLBACK);
  const first = signIn.site.requests.find((r) => r.path === '/signin');
  assert.equal(first.headers['x-client'], 'parlune-shell');
  assert.equal(await tracker.collected(), true, 'a completed request must be collectable');
});

test('only the whole callback scheme ends the sign-in', { timeout: 120000 }, async () => {
  assert.equal(await signIn.request('/elsewhere').start(), 'myapp://auth/callback?right=1');
});

test('a page that is not on the web is refused at start, with nothing left behind', async () => {
  let unhandled = null;
  const onUnhandled = (reason) => (unhandled = reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    for (const url of ['file:///etc/passwd', 'ftp://127.0.0.1/']) {
      const request = new AuthRequest({ url, callbackScheme: 'myapp', windowHandle: Buffer.alloc(8) });
      assert.throws(() => request.start(), { message: 'auth request could not be started for an unknown reason' });
      assert.throws(() => request.start(), { message: 'this auth request is in an invalid state, cannot be started' });
    }
    let refused;
    (() => {
      const invalidScheme = signIn.request('/signin', { callbackScheme: 'https' });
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
