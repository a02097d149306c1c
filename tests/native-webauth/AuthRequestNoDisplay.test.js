'use strict';
// Without any display: nothing to show a sign-in window on.
delete process.env.DISPLAY;
delete process.env.WAYLAND_DISPLAY;

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, track } = require('./helpers');

const { AuthRequest } = loadAddon();

test('the session is not available', () => {
  assert.equal(AuthRequest.isAvailable(), false);
});

test('a start that cannot run throws, lets go of the request and leaves no promise behind', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    let tracker;
    (() => {
      const signIn = new AuthRequest({ url: 'https://127.0.0.1:9/signin', callbackScheme: 'myapp', windowHandle: Buffer.alloc(8) });
      assert.throws(() => signIn.start(), (error) => error.constructor === Error && error.message === 'auth request could not be started for an unknown reason');
      assert.throws(() => signIn.start(), { message: 'this auth request is in an invalid state, cannot be started' });
      assert.throws(() => signIn.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
      tracker = track(signIn);
    })();
    assert.equal(await tracker.collected(), true, 'a request that never started must be collectable');
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

test('the process is free to exit: a loaded addon keeps nothing alive', async () => {
  // Reaching the end of this file at all shows it; the check here is that refusing did not
  // leave the event loop held either.
  const { spawnSync } = require('node:child_process');
  const script = `const { AuthRequest } = require(${JSON.stringify(process.env.NATIVE_WEBAUTH_ADDON)});
    const r = new AuthRequest({ url: 'https://127.0.0.1:9/', callbackScheme: 'myapp', windowHandle: Buffer.alloc(8) });
    try { r.start(); } catch {}`;
  // A process held open runs into the limit; a busy machine takes seconds to start Node.
  const run = spawnSync(process.execPath, ['-e', script], { env: { ...process.env }, timeout: 90000 });
  assert.equal(run.status, 0, String(run.stderr));
});
