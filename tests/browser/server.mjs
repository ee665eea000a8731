// SPDX-License-Identifier: MIT
// A laid-out site served by lighttpd on a free loopback port, for the browser test. The caller
// holds the lock of the build's data directory (CTest runs the test under flock), because the
// site must sit at the data directory that the programs were built with.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// Returns a port on 127.0.0.1 that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Returns the first executable of that name on PATH, or in /usr/sbin and /usr/bin.
export function findProgram(name) {
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/bin']);
  for (const dir of dirs) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export class SiteServer {
  // root: the site's folder (its vrel/ is the build's data directory); build: the build folder;
  // source: the checkout.
  constructor({ root, build, source }) {
    this.root = root;
    this.build = build;
    this.source = source;
    this.vrel = path.join(root, 'vrel');
    this.log = `${root}.lighttpd.log`;
    this.process = null;
  }

  // Lays the site out afresh, with the bugs given as headers (ISO-8859-1 bytes, for vrelctl new
  // --latin1), and starts lighttpd.
  async start(bugs) {
    fs.rmSync(this.root, { recursive: true, force: true });
    const lighttpd = findProgram('lighttpd');
    if (lighttpd === null) throw new Error('lighttpd is not installed');
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const port = await freePort();
      execFileSync(path.join(this.source, 'site/layout'),
          [this.root, this.build, '--port', String(port)], { stdio: 'inherit' });
      if (attempt === 0) {
        for (const header of bugs) {
          execFileSync(path.join(this.build, 'bin/vrelctl'), ['new', this.vrel, '--latin1'],
              { input: header, stdio: ['pipe', 'ignore', 'inherit'] });
        }
      }
      if (await this.serve(lighttpd, port)) {
        this.url = `http://127.0.0.1:${port}`;
        return;
      }
    }
    throw new Error('lighttpd found no free port');
  }

  // Starts lighttpd in a process group of its own; returns false if the port was taken.
  async serve(lighttpd, port) {
    const log = fs.openSync(this.log, 'w');
    this.process = spawn(lighttpd, ['-D', '-f', path.join(this.root, 'lighttpd.conf')], {
      detached: true,
      stdio: ['ignore', log, log],
      env: { PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' },
    });
    fs.closeSync(log);
    let ended = false;
    this.process.on('exit', () => { ended = true; });
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (ended) {
        this.process = null;
        const printed = fs.readFileSync(this.log, 'utf8');
        if (printed.includes('Address already in use')) return false;
        throw new Error(`lighttpd ended at start:\n${printed}`);
      }
      if (await this.answers(port)) return true;
      await sleep(20);
    }
    throw new Error(`lighttpd did not answer:\n${fs.readFileSync(this.log, 'utf8')}`);
  }

  answers(port) {
    return new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
  }

  // Stops lighttpd and every CGI program it started, and removes the site.
  async stop() {
    if (this.process !== null) {
      const server = this.process;
      const ended = new Promise((resolve) => {
        if (server.exitCode !== null || server.signalCode !== null) resolve();
        server.on('exit', resolve);
      });
      try {
        process.kill(-server.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      const timer = setTimeout(() => {
        try { process.kill(-server.pid, 'SIGKILL'); } catch { /* already gone */ }
      }, 10000);
      await ended;
      clearTimeout(timer);
      try { process.kill(-server.pid, 'SIGKILL'); } catch { /* nothing left */ }
      this.process = null;
    }
    fs.rmSync(this.root, { recursive: true, force: true });
    fs.rmSync(this.log, { force: true });
  }
}
