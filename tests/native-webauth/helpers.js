'use strict';
// Shared pieces of the native-webauth tests: the built addon, a sign-in site on 127.0.0.1 and
// a collection check.
const http = require('node:http');
const { EventEmitter, once } = require('node:events');

function loadAddon() {
  const path = process.env.NATIVE_WEBAUTH_ADDON;
  if (!path) throw new Error('NATIVE_WEBAUTH_ADDON must name the built native_webauth.node');
  return require(path);
}

// A sign-in site: `routes` maps a path to (request, response); every request is recorded and
// announced as a 'hit' event with its path. `waitFor(path, count)` waits until the path has been
// asked for `count` times (once by default).
async function startSite(routes) {
  const hits = new EventEmitter();
  const requests = [];
  const server = http.createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    requests.push({ path, headers: request.headers });
    const route = routes[path];
    if (route) {
      route(request, response);
    } else {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
    }
    hits.emit('hit', path);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    waitFor: (wanted, count = 1) => {
      const enough = () => requests.filter((r) => r.path === wanted).length >= count;
      return enough()
        ? Promise.resolve()
        : new Promise((resolve) => {
            const listener = () => {
              if (enough()) {
                hits.off('hit', listener);
                resolve();
              }
            };
            hits.on('hit', listener);
          });
    },
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

// Watches one object; `collected()` runs the collector a few times and tells whether the
// object is gone. Keep the tracker, not the object.
function track(object) {
  let gone = false;
  const registry = new FinalizationRegistry(() => {
    gone = true;
  });
  registry.register(object, 'tracked');
  return {
    registry,
    async collected() {
      for (let i = 0; i < 20 && !gone; i++) {
        await new Promise((resolve) => setImmediate(resolve));
        global.gc();
      }
      await new Promise((resolve) => setImmediate(resolve));
      return gone;
    },
  };
}

// The processes whose parent is `parent` and whose name starts with `prefix`, not yet reaped
// (zombies included), as "pid state".
function childrenOf(parent, prefix) {
  const fs = require('node:fs');
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === parent && comm.startsWith(prefix)) found.push(`${name} ${state}`);
  }
  return found;
}

// The sign-in helper processes of this process that are not yet reaped, zombies included.
const helperChildren = () => childrenOf(process.pid, 'native-webauth');

// The process id of an entry of childrenOf() or helperChildren().
const pidOf = (entry) => Number(entry.split(' ')[0]);

// Waits up to `ms` for `condition()` to hold; its last value.
async function eventually(condition, ms = 5000) {
  const until = Date.now() + ms;
  while (!condition() && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 25));
  return condition();
}

module.exports = { loadAddon, startSite, track, childrenOf, helperChildren, pidOf, eventually };
