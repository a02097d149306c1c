'use strict';
// The site of the sign-in tests on 127.0.0.1, and sign-in requests for its pages. The sign-in
// test files run on the X server of with-xvfb.sh, which outlives the addon's teardown (GTK ends
// the process when its display goes away first); each file is a test of its own, so that a
// busy machine's slow sign-in windows add up within one file's time only.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, startSite } = require('./helpers');

const CALLBACK = 'myapp://auth/callback?code=4%2F0Ab-x_y&state=s%20t';
const HEADERS = { 'X-Client': 'parlune-shell', Authorization: 'Bearer t0ken' };
const html = (body) => (request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  response.end(`<!doctype html><title>Sign in</title>${body}`);
};
// The sign-in page only lets the shell in with its extra header fields.
const signInPage = (request, response) => {
  const ok = request.headers['x-client'] === 'parlune-shell' && request.headers.authorization === 'Bearer t0ken';
  response.writeHead(302, { Location: ok ? CALLBACK : 'myapp://auth/callback?error=missing-headers' });
  response.end();
};

function routes() {
  let fragileAsked = 0;
  return {
    '/signin': signInPage,
    '/wait': html('<p>Enter your password</p>'),
    // Waits the first time it is asked for, and lets the shell in from then on.
    '/fragile': (request, response) => {
      const page = ++fragileAsked === 1 ? html('<p>Enter your password</p>') : signInPage;
      page(request, response);
    },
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
  };
}

// Starts the site before the calling file's tests and closes it after them.
function signInSite() {
  const { AuthRequest } = loadAddon();
  const signIn = {
    AuthRequest,
    site: null,
    request: (path, extra = {}) =>
      new AuthRequest({ url: `${signIn.site.origin}${path}`, callbackScheme: 'myapp', windowHandle: Buffer.alloc(8), ...extra }),
  };
  test.before(async () => {
    assert.ok(process.env.DISPLAY, 'run under with-xvfb.sh');
    signIn.site = await startSite(routes());
  });
  test.after(() => signIn.site?.close());
  return signIn;
}

module.exports = { CALLBACK, HEADERS, signInSite };
