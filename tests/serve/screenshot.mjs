// The README's picture of the live workspace: a velmora_b closed-loop run at
// 8 times real time, shot once it has gone round part of its route.
//   node tests/serve/screenshot.mjs VQHOST MODULE_DIR NODE_MODULES OUT.png
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as absolute } from 'node:path';

const [vqhost, moduleDir, nodeModules, out] = process.argv.slice(2);
const puppeteer = createRequire(join(absolute(nodeModules), 'noop.js'))('puppeteer-core');
const workdir = mkdtempSync(join(tmpdir(), 'vq-serve-shot-'));
const server = spawn('timeout', ['-s', 'TERM', '120', vqhost, 'serve', join(moduleDir, 'velmora_b.so'), '--sim',
  '--speed', '8', '--duration', '600', '--workdir', workdir], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let text = '';
  server.stdout.on('data', (d) => { text += d; const m = text.match(/open (http:\S+)/); if (m) resolve(m[1]); });
  server.on('exit', () => reject(new Error('vqhost serve ended: ' + text)));
});
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--user-data-dir=' + mkdtempSync(join(tmpdir(), 'vq-chromium-'))];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
  defaultViewport: { width: 1600, height: 1000 } });
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]');
  await page.$eval('#window', (e) => { e.value = '60'; });
  // A gain changed on the page, as an engineer would.
  await page.waitForFunction(() => +document.querySelector('#time').textContent > 45, { timeout: 60000, polling: 200 });
  const sel = 'tr[data-param="2"] input.val';
  await page.$eval(sel, (e) => { e.focus(); e.select(); });
  await page.type(sel, '0.45');
  await page.click('#btn-apply');
  await page.waitForFunction(() => +document.querySelector('#time').textContent > 70, { timeout: 60000, polling: 200 });
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.on('exit', r));
  rmSync(workdir, { recursive: true, force: true });
}
