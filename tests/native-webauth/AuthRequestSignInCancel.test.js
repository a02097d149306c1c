'use strict';
// Real sign-ins that end without a callback: cancelled by the shell, or closed by the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const { track, helperChildren, pidOf, eventually } = require('./helpers');
const { signInSite } = require('./signInSite');

const signIn = signInSite();

test('a running request is held; cancel() rejects it with "canceled" at once, lets it go and leaves no process behind', { timeout: 120000 }, async () => {
  // A helper whose sign-in has already been answered may still be ending.
  const earlier = new Set(helperChildren().map(pidOf));
  let running;
  let outcome;
  (() => {
    const request = signIn.request('/wait');
    outcome = request.start();
    running = new WeakRef(request);
  })();
  await signIn.site.waitFor('/wait');
  const own = helperChildren().filter((entry) => !earlier.has(pidOf(entry)));
  assert.equal(own.length, 1, 'the sign-in window runs in one helper process');
  const tracker = track(running.deref());
  assert.equal(await tracker.collected(), false, 'a running request must not be collected');
  (() => {
    const request = running.deref();
    assert.equal(request.cancel(), undefined);
    assert.throws(() => request.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
    assert.throws(() => request.start(), { message: 'this auth request is in an invalid state, cannot be started' });
  })();
  await assert.rejects(outcome, (error) => error.constructor === Error && error.message === 'canceled' && !('code' in error));
  running = null;
  assert.equal(await tracker.collected(), true, 'a canceled request must be collectable');
  // A busy machine takes seconds to unmap an ending helper's memory before it can be reaped.
  const helper = pidOf(own[0]);
  const gone = () => !helperChildren().some((entry) => pidOf(entry) === helper);
  assert.ok(await eventually(gone, 90000), `left behind: ${helperChildren()}`);
});

test('a page that closes its window ends the sign-in as the user cancelling it', { timeout: 120000 }, async () => {
  await assert.rejects(signIn.request('/close').start(), (error) => {
    assert.equal(error.code, 1);
    assert.equal(error.message, 'The sign-in was canceled.');
    assert.ok(!('info' in error));
    return true;
  });
});
