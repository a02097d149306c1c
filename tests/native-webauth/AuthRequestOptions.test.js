'use strict';
// Construction checks and the state errors that need no sign-in window.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers');

const { AuthRequest } = loadAddon();

const handle = () => Buffer.alloc(8);
const valid = () => ({ url: 'https://example.test/signin?x=1', callbackScheme: 'myapp', windowHandle: handle() });

test('every constructor check has its own error, in order', () => {
  const inherited = Object.create({ url: 'https://example.test/' });
  const cases = [
    [undefined, TypeError, 'expected object for parameter'],
    [null, TypeError, 'expected object for parameter'],
    ['https://example.test/', TypeError, 'expected object for parameter'],
    [{}, TypeError, "expected parameter 'url'"],
    [{ url: undefined }, TypeError, "expected parameter 'url' to be a string"],
    [{ url: 42 }, TypeError, "expected parameter 'url' to be a string"],
    [{ url: 'https://example.test/\0evil' }, TypeError, "expected parameter 'url' to be utf-8 encoded"],
    [{ url: 'not a url' }, Error, "expected parameter 'url' to be a valid url"],
    [{ url: '/relative/path' }, Error, "expected parameter 'url' to be a valid url"],
    [{ url: 'https://exa mple.test/' }, Error, "expected parameter 'url' to be a valid url"],
    [{ url: 'https://example.test/' }, TypeError, "expected parameter 'callbackScheme'"],
    [inherited, TypeError, "expected parameter 'callbackScheme'"],
    [{ url: 'https://example.test/', callbackScheme: ['myapp'] }, TypeError, "expected parameter 'callbackScheme' to be a string"],
    [{ url: 'https://example.test/', callbackScheme: 'my\0app' }, TypeError, "expected parameter 'callbackScheme' to be utf-8 encoded"],
    [{ ...valid(), windowHandle: undefined }, TypeError, "expected parameter 'windowHandle' to be a buffer"],
    [{ url: 'https://example.test/', callbackScheme: 'myapp' }, TypeError, "expected parameter 'windowHandle'"],
    [{ ...valid(), windowHandle: 'AAAAAAAA' }, TypeError, "expected parameter 'windowHandle' to be a buffer"],
    [{ ...valid(), windowHandle: Buffer.alloc(4) }, TypeError, "expected parameter 'windowHandle' to be the size of a window handle"],
    [{ ...valid(), headers: undefined }, TypeError, "expected parameter 'headers' to be an object"],
    [{ ...valid(), headers: 'X-A: 1' }, TypeError, "expected parameter 'headers' to be an object"],
    [{ ...valid(), headers: { 'X-A': 1 } }, TypeError, "header 'X-A' has non-string value"],
    [{ ...valid(), headers: { 'X-A': 'a', 'X-B': null } }, TypeError, "header 'X-B' has non-string value"],
  ];
  for (const [options, type, message] of cases) {
    assert.throws(
      () => (options === undefined ? new AuthRequest() : new AuthRequest(options)),
      (error) => error.constructor === type && error.message === message,
      `options ${JSON.stringify(options)} should throw ${type.name} "${message}"`,
    );
  }
});

test('calling the class without new is refused', () => {
  assert.throws(() => AuthRequest(valid()), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
});

test('valid options are accepted, inherited header fields are skipped', () => {
  const headers = Object.create({ 'X-Inherited': 7 });
  headers['X-Own'] = 'yes';
  for (const options of [valid(), { ...valid(), headers: {} }, { ...valid(), headers }]) {
    assert.ok(new AuthRequest(options) instanceof AuthRequest);
  }
});

test('cancel before start is refused and leaves the request startable', () => {
  const request = new AuthRequest(valid());
  assert.throws(() => request.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
  assert.throws(() => request.cancel(), { message: 'this auth request has not been started, cannot be canceled' });
});

test('methods on an object that is not a constructed request fail cleanly', () => {
  const request = new AuthRequest(valid());
  const bare = Object.create(AuthRequest.prototype);
  assert.throws(() => request.start.call(bare));
  assert.throws(() => request.cancel.call(bare));
});

test('the module exports the class and its methods', () => {
  assert.equal(typeof AuthRequest, 'function');
  assert.equal(AuthRequest.name, 'AuthRequest');
  for (const [owner, name] of [[AuthRequest.prototype, 'start'], [AuthRequest.prototype, 'cancel'], [AuthRequest, 'isAvailable']]) {
    const descriptor = Object.getOwnPropertyDescriptor(owner, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.ok(descriptor.writable && descriptor.configurable, name);
  }
});
