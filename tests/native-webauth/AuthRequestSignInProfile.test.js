'use strict';
// Two real sign-ins in a row: what one leaves behind in its web profile.
const test = require('node:test');
const assert = require('node:assert/strict');
const { signInSite } = require('./signInSite');

const signIn = signInSite();

test('each sign-in has a fresh private profile: cookies and stored values do not outlive it', { timeout: 180000 }, async () => {
  // Within one sign-in both are kept ...
  assert.equal(await signIn.request('/remember').start(), 'myapp://auth/callback?cookie=session%3Ds3cret&stored=me');
  const before = signIn.site.requests.filter((r) => r.path === '/recall').length;
  // ... and the next sign-in starts without them.
  assert.equal(await signIn.request('/recall').start(), 'myapp://auth/callback?cookie=&stored=');
  const recalls = signIn.site.requests.filter((r) => r.path === '/recall');
  assert.equal(recalls.length, before + 1);
  assert.equal(recalls.at(-1).headers.cookie, undefined);
});
