// A static file server on 127.0.0.1 for trying the page (make web-serve)
// and for the browser tests: any static host serves the page as well.
//
//   node web/serve.mjs DIR [PORT]
//
// Also a module: serve(root, {port, mounts}) starts one (mounts maps a URL
// prefix such as '/fixtures/' to another directory) and resolves to
// {server, url}.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.wav': 'audio/wav',
};

// The file under `root` that a URL path names, or null when it names
// nothing there (also for paths that would leave it).
function resolve(root, urlPath) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const file = path.resolve(root, '.' + path.posix.normalize('/' + rel));
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  return file;
}

export function serve(root, { port = 0, mounts = {} } = {}) {
  const roots = [['/', path.resolve(root)]].concat(
      Object.entries(mounts).map(([prefix, dir]) => [prefix, path.resolve(dir)]));
  roots.sort((a, b) => b[0].length - a[0].length);
  const server = http.createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://localhost').pathname;
    const [prefix, dir] = roots.find(([p]) => urlPath.startsWith(p));
    let file = resolve(dir, urlPath.slice(prefix.length));
    if (file && fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, 'index.html');
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile() || req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, {
      'content-type': kTypes[path.extname(file).toLowerCase()] || 'application/octet-stream',
      'content-length': fs.statSync(file).size,
      'cache-control': 'no-cache',
    });
    if (req.method === 'HEAD') res.end();
    else fs.createReadStream(file).pipe(res);
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', () => {
      done({ server, url: `http://127.0.0.1:${server.address().port}/` });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dir, port] = process.argv.slice(2);
  if (!dir || !fs.existsSync(path.join(dir, 'index.html'))) {
    console.error(`usage: node web/serve.mjs DIR [PORT] (DIR holds the page; run make web first)`);
    process.exit(2);
  }
  serve(dir, { port: Number(port || 8000) }).then(({ url }) => {
    console.log(`serving ${dir} at ${url} (Ctrl-C ends it)`);
  }, (err) => {
    console.error(`cannot serve on 127.0.0.1:${port || 8000}: ${err.message}`);
    process.exit(1);
  });
}
