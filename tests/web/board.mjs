// Starts `ev40 run ... --ui web` on a free port and hands back its address.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const buildDir = process.env.EV40_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
export const ev40 = path.join(buildDir, 'bin/ev40');
export const firmware = path.join(buildDir, 'firmware/proyecto.elf');
export const chromiumPath = process.env.EV40_CHROMIUM || '/usr/bin/chromium';

// Resolves once ev40 prints the page's address on stderr.
export function startBoard(args = []) {
  const proc = spawn(ev40, ['run', firmware, '--ui', 'web', '--listen', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '', stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ev40 printed no address: ' + stderr)), 20000);
    proc.on('exit', (code) => reject(new Error(`ev40 exited with ${code}: ${stderr}`)));
    proc.stderr.on('data', (d) => {
      stderr += d;
      const m = /page is at (http:\/\/[^ ]+\/)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve({
          url: m[1],
          proc,
          output: () => ({ stdout, stderr }),
          // Ctrl-C, as a user stops it; resolves with the exit code.
          stop: () => new Promise((done) => {
            if (proc.exitCode !== null) return done(proc.exitCode);
            proc.removeAllListeners('exit');
            proc.on('exit', (code, signal) => done(code ?? signal));
            proc.kill('SIGINT');
          }),
        });
      }
    });
  });
}

export function launchChromium() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
}
