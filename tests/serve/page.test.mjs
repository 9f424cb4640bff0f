// The page of `vqhost serve` in a real headless Chromium (Debian's, driven by
// puppeteer-core): it loads, its charts and map receive data, editing a gain
// changes the module's parameter (read back through the API), a bad value is
// refused with a message, and stopping from the page leaves MAT-files that
// scipy reads. Leaves a screenshot at $VQ_SERVE_SCREENSHOT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const env = process.env;
const require = createRequire(join(env.VQ_WEB_NODE_MODULES, 'noop.js'));
const puppeteer = require('puppeteer-core');

let server, browser, page, url, token, base, workdir;
const exited = { code: null };

// Starts `vqhost serve` on 127.0.0.1 and a free port; timeout(1) ends it
// should the test not get to it. Resolves to {proc, url, base, token, exited}.
function serve(module, args, dir) {
  const proc = spawn('timeout', ['-s', 'TERM', '240', env.VQHOST, 'serve', join(env.VQ_MODULE_DIR, module),
    ...args, '--workdir', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const s = { proc, exited: { code: null } };
  // timeout(1) ends itself by the signal that ended vqhost, if one did.
  proc.on('exit', (code, signal) => { s.exited.code = code ?? signal; });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/open (http:\/\/(127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+))/);
      if (m && !s.url) { s.url = m[1]; s.base = 'http://' + m[2]; s.token = m[3]; resolve(s); }
    });
    proc.on('exit', () => { if (!s.url) reject(new Error('vqhost serve ended: ' + out)); });
  });
}

async function startServer() {
  workdir = mkdtempSync(join(tmpdir(), 'vq-serve-page-'));
  const s = await serve('velmora_b.so', ['--sim', '--duration', '900'], workdir);
  server = s.proc; url = s.url; base = s.base; token = s.token;
  server.on('exit', (code) => { exited.code = code; });
}

async function api(path, body, to = { base, token }) {
  const init = { headers: { Authorization: 'Bearer ' + (to.token ?? token) } };
  if (body) { init.method = 'POST'; init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
  const r = await fetch((to.base ?? base) + path, init);
  return { status: r.status, data: await r.json() };
}

// Polls `check` every 50 ms for at most `limit` ms: a bound on a hung page, not a measurement.
async function until(what, check, limit = 60000) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('gave up waiting for ' + what);
}

// Replaces the text of a field as a person would: select it all, type anew.
async function retype(selector, text, on = page) {
  await on.$eval(selector, (e) => { e.focus(); e.select(); });
  await on.type(selector, text);
}

before(async () => {
  await startServer();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + mkdtempSync(join(tmpdir(), 'vq-chromium-'))];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
    defaultViewport: { width: 1600, height: 1000 } });
  page = await browser.newPage();
  page.setDefaultTimeout(60000);
  page.on('pageerror', (e) => { throw e; });
  page.on('dialog', (d) => d.dismiss());
});

after(async () => {
  if (browser) await browser.close();
  if (exited.code === null) {
    try { await api('/api/shutdown', {}); } catch { /* already gone */ }
    await until('server exit', () => exited.code !== null, 30000).catch(() => server.kill('SIGKILL'));
  }
  rmSync(workdir, { recursive: true, force: true });
});

test('the page loads and its charts and map receive data', async () => {
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  assert.match(await page.$eval('#model', (e) => e.textContent), /velmora/);
  // The token leaves the address bar; the page's cookie opens it again after a reload.
  assert.ok(!page.url().includes('token'), page.url());
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  assert.equal(await page.evaluate(async () => (await fetch('/api/status')).status), 200);
  // A fresh browser context without the cookie gets nothing.
  const other = await browser.createBrowserContext();
  const stranger = await other.newPage();
  const res = await stranger.goto(base + '/');
  assert.equal(res.status(), 401);
  await other.close();
  await page.waitForFunction(() => window.__vqChartPoints > 50, { timeout: 60000 });
  assert.equal(await page.$eval('#state', (e) => e.textContent), 'running');
  // Two strip charts with lines, a map with the track drawn on it.
  assert.ok((await page.$$('.chart .uplot')).length >= 2);
  // The vessel's track (drawn in its own colour) grows on the map as the vessel moves.
  await page.waitForFunction(() => {
    const c = document.querySelector('#map');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let k = 0; k < d.length; k += 4) if (d[k + 2] > 200 && d[k + 1] > 150 && d[k] < 120) ++n;
    return n > 60;
  }, { timeout: 60000, polling: 100 });
  // A signal picked by name is added to a chart and receives data.
  const info = (await api('/api/info')).data;
  const sig = info.columns.find((c) => c.endsWith('Path controller/psi_d'));
  await page.type('.chart-head input', sig);
  await page.$eval('.chart-head input', (e) => e.dispatchEvent(new Event('change')));
  await page.waitForFunction((n) => [...document.querySelectorAll('.chip')].some((c) => c.title.startsWith(n)), {}, sig);
});

test('the charts freeze, zoom and follow the run again', async () => {
  const samples = () => page.evaluate(() => window.__vqSamples);
  await page.click('#btn-freeze');
  const end = await page.evaluate(() => window.__vqChartEnd);
  const n = await samples();
  // Data keeps coming while the charts stand still.
  await until('more samples', async () => (await samples()) > n + 50);
  assert.equal(await page.evaluate(() => window.__vqChartEnd), end);
  await page.click('#btn-live');
  await page.waitForFunction((e) => window.__vqChartEnd > e, {}, end);
  // A drag over the first chart zooms into that stretch of time and stays there.
  await page.waitForFunction(() => window.__vqChartRange[0] !== null && window.__vqChartRange[1] > window.__vqChartRange[0]);
  const live = await page.evaluate(() => window.__vqChartRange);
  const box = await (await page.$('.chart .u-over')).boundingBox();
  // Each move is drawn before the next, as a hand would move, however busy the machine.
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await frame();
  await page.mouse.down();
  for (let k = 1; k <= 6; ++k) {
    await page.mouse.move(box.x + box.width * (0.3 + 0.05 * k), box.y + box.height / 2);
    await frame();
  }
  await page.mouse.up();
  await page.waitForFunction((l) => window.__vqChartRange[1] - window.__vqChartRange[0] < 0.6 * (l[1] - l[0]), {}, live);
  const zoomed = await page.evaluate(() => window.__vqChartRange);
  const n2 = await samples();
  await until('more samples', async () => (await samples()) > n2 + 50);
  assert.deepEqual(await page.evaluate(() => window.__vqChartRange), zoomed);
  await page.click('#btn-live');
  await page.waitForFunction((z) => window.__vqChartRange[1] > z[1], {}, zoomed);
  // A window beyond what the page keeps (or below a second) reads as the one shown.
  for (const [typed, shown] of [['1000', '600'], ['0', '1'], ['-5', '1'], ['45', '45']]) {
    await retype('#window', typed);
    await page.$eval('#window', (e) => e.dispatchEvent(new Event('change')));
    assert.equal(await page.$eval('#window', (e) => e.value), shown, typed);
  }
  await retype('#window', '30');
  await page.$eval('#window', (e) => e.dispatchEvent(new Event('change')));
});

test('editing a gain changes the module parameter', async () => {
  const info = (await api('/api/info')).data;
  const gain = info.params.find((p) => p.name.endsWith('omega_n2/Gain'));
  const before = (await api('/api/params')).data.values[gain.index][0];
  const input = `tr[data-param="${gain.index}"] input.val`;
  await retype(input, '0.45');
  await page.click('#btn-apply');
  await until('the module holds the new gain', async () => (await api('/api/params')).data.values[gain.index][0] === 0.45);
  assert.notEqual(before, 0.45);
  await page.waitForFunction((s) => document.querySelector(s).value === '0.45', {}, input);
  // Once the run has committed it, the page says so (before: "transaction sent").
  await page.waitForFunction(() => /^Applied at t = \d+\.\d\d s: \d+=0\.45$/.test(document.querySelector('#param-msg').textContent));
  // An invalid value is refused with a message and changes nothing.
  await retype(input, 'fast');
  await page.click('#btn-apply');
  await page.waitForSelector('#param-msg.bad:not([hidden])');
  assert.match(await page.$eval('#param-msg', (e) => e.textContent), /fast/);
  assert.equal((await api('/api/params')).data.values[gain.index][0], 0.45);
  // Default undoes the change in the module, also with an edit of it
  // pending: that edit is dropped, and its field no longer marked so.
  await page.click(`tr[data-param="${gain.index}"] td:last-child button`);
  await until('the default gain again', async () => (await api('/api/params')).data.values[gain.index][0] === gain.defaults[0]);
  const shows = (v) => page.waitForFunction((s, x) => {
    const e = document.querySelector(s);
    return e.value === x && !e.classList.contains('pending') && !e.classList.contains('bad');
  }, {}, input, v);
  await shows(String(gain.defaults[0]));
  assert.equal(await page.$eval('#pending-count', (e) => e.textContent), '');
  // Discard drops an edit as well.
  await retype(input, 'slow');
  await page.click('#btn-discard');
  await shows(String(gain.defaults[0]));
  // Set it again for the picture, by Enter in the field.
  await retype(input, '0.45');
  await page.keyboard.press('Enter');
  await until('the gain again', async () => (await api('/api/params')).data.values[gain.index][0] === 0.45);
  // Let the charts fill a little for the picture.
  await until('some seconds of data', async () => (await api('/api/status')).data.time > 4);
  if (env.VQ_SERVE_SCREENSHOT) await page.screenshot({ path: env.VQ_SERVE_SCREENSHOT, fullPage: true });
});

test('stopping from the page leaves complete MAT-files', async () => {
  // The vessel's pose is the vessel's: its ports cannot be held.
  const info = (await api('/api/info')).data;
  const x = info.inputs.find((p) => p.name === 'Input/x');
  assert.equal((await api('/api/inputs', { port: x.index, value: 1 })).status, 400);
  // On the page they are off, and say why; the vessel's other ports are not.
  const holdRow = (port) => page.$eval(`#inputs tr[data-port="${port}"]`,
    (tr) => [...tr.querySelectorAll('input, button')].map((e) => [e.disabled, e.title]));
  const why = 'Not with the simulated vessel: it writes this port before every step';
  for (const name of ['Input/x', 'Input/y', 'Input/psi'])
    assert.deepEqual(await holdRow(info.inputs.find((p) => p.name === name).index), [[true, why], [true, why], [true, why]], name);
  const vsp = info.inputs.find((p) => p.name.endsWith('VSP_on'));
  // Held from the page, given back from the page: give back is on while it is held.
  const vspRow = `#inputs tr[data-port="${vsp.index}"]`;
  assert.deepEqual(await holdRow(vsp.index), [[false, ''], [false, 'Hold the port at this value'], [true, 'The port is not held: it has its source']]);
  await retype(vspRow + ' input', '1');
  await page.click(vspRow + ' td:nth-child(4) button');
  await page.waitForFunction((r) => !document.querySelector(r + ' button.free').disabled, {}, vspRow);
  assert.equal(await page.$eval(vspRow + ' button.free', (b) => b.title), 'Give the port back to its source (it is held at 1)');
  assert.deepEqual((await api('/api/status')).data.held, [{ port: vsp.index, value: 1 }]);
  await page.click(vspRow + ' button.free');
  await page.waitForFunction((r) => document.querySelector(r + ' button.free').disabled, {}, vspRow);
  assert.deepEqual((await api('/api/status')).data.held, []);
  // The events name the port, as the table does.
  assert.deepEqual((await page.$$eval('#events li.InputHeld', (l) => l.map((li) => li.textContent.replace(/^t=[\d.]+ /, '')))),
    ['InputHeld: "Input/VSP_on" given back to its source', 'InputHeld: "Input/VSP_on" held at 1']);
  // The vessel's state is not in a snapshot: no restore in the closed loop.
  assert.equal((await api('/api/snapshot', {})).status, 200);
  assert.equal((await api('/api/restore', { name: 'snapshot-001.state' })).status, 409);
  // The page's Restore is off, and says why.
  await page.waitForFunction(() => document.querySelector('#snapshots').value === 'snapshot-001.state');
  assert.deepEqual(await page.$eval('#btn-restore', (b) => [b.disabled, b.title]),
    [true, 'Not with the simulated vessel: a snapshot holds the module\'s state, not the vessel\'s']);
  // While the run goes on, its MAT-files are not complete yet, and the list says so.
  const listed = () => page.$$eval('#files li', (l) => l.map((li) => li.textContent));
  await until('the MAT-files listed', async () => (await listed()).filter((t) => /\.mat /.test(t)).length === 7);
  for (const t of await listed()) assert.equal(/being written/.test(t), /\.mat /.test(t), t);
  // Stop asks first; Cancel leaves the run going.
  await page.click('#btn-stop');
  await page.waitForSelector('#stop-ask:not([hidden])');
  assert.match(await page.$eval('#stop-ask', (e) => e.textContent), /End the run\?/);
  await page.click('#btn-stop-no');
  assert.ok(await page.$eval('#stop-ask', (e) => e.hidden));
  const steps = (await api('/api/status')).data.steps;
  await until('steps after the cancel', async () => (await api('/api/status')).data.steps > steps + 10);
  assert.equal((await api('/api/status')).data.state, 'running');
  await page.click('#btn-stop');
  await page.click('#btn-stop-yes');
  await page.waitForFunction(() => document.querySelector('#state').textContent === 'ended', { timeout: 60000 });
  // An ended run has nothing to stop: no button, no question.
  assert.deepEqual(await page.$eval('#btn-stop', (b) => [b.disabled, b.hidden]), [true, false]);
  assert.ok(await page.$eval('#stop-ask', (e) => e.hidden));
  const mats = readdirSync(workdir).filter((n) => n.endsWith('.mat'));
  assert.equal(mats.length, 7);
  const py = spawnSync(env.PYTHON3 || '/usr/bin/python3', ['-c', `
import sys, numpy as np, scipy.io
for path in sys.argv[1:]:
    m = scipy.io.loadmat(path)
    (a,) = [v for k, v in m.items() if not k.startswith("__")]
    assert a.shape[1] > 100 and np.all(np.diff(a[0]) > 0), path
print("ok", len(sys.argv) - 1)
`, ...mats.map((n) => join(workdir, n))], { encoding: 'utf8' });
  assert.equal(py.status, 0, py.stderr);
  assert.match(py.stdout, /ok 7/);
  // The page lists the files for download.
  await page.waitForFunction(() => document.querySelectorAll('#files a').length >= 8, { timeout: 60000 });
  await until('the MAT-files listed complete', async () => !(await listed()).some((t) => /being written/.test(t)));
});

// A page on a run of its own (not the closed loop: a restore needs the
// module's state alone), ended once `body` is done; `prepare` is given the
// page before it loads.
async function withRun(module, args, body, prepare) {
  const dir = mkdtempSync(join(tmpdir(), 'vq-serve-run-'));
  const s = await serve(module, args, dir);
  s.dir = dir;
  const p = await browser.newPage();
  try {
    if (prepare) await prepare(p);
    await p.goto(s.url);
    await p.waitForSelector('body[data-ready="1"]');
    await body(p, s);
  } finally {
    await p.close();
    await api('/api/shutdown', {}, s).catch(() => {});
    await until('server exit', () => s.exited.code !== null, 30000).catch(() => s.proc.kill('SIGKILL'));
    rmSync(dir, { recursive: true, force: true });
  }
}

test('an error of the module is shown where the run stops', async () => {
  await withRun('vqfixture.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const fail = info.params.find((q) => q.name.endsWith('Fail/Time'));
    await until('a second of run', async () => (await api('/api/status', undefined, s)).data.time > 1);
    // Stop's question open when the run ends otherwise: it goes, with the button.
    await p.click('#btn-stop');
    await p.waitForSelector('#stop-ask:not([hidden])');
    assert.equal((await api('/api/params', { changes: [{ param: fail.index, element: 0, value: 0.5 }] }, s)).status, 200);
    await p.waitForSelector('#error:not([hidden])', { timeout: 60000 });
    assert.match(await p.$eval('#error', (e) => e.textContent), /Fixture model failure\./);
    assert.equal(await p.$eval('#state', (e) => e.textContent), 'failed');
    assert.ok(await p.$eval('#btn-pause', (b) => b.disabled));
    await p.waitForFunction(() => document.querySelector('#stop-ask').hidden && document.querySelector('#btn-stop').disabled);
    await runOverControls(p);
  });
});

// Once the run has ended, the holds, the defaults and Apply are off and say
// why (the server refuses them), and the parameters' fields take no edit.
async function runOverControls(p) {
  await p.waitForFunction(() => document.querySelector('#btn-apply').title === 'The run has ended');
  const off = await p.$$eval('#inputs input, #inputs button, #params button, #btn-apply', (l) => l.map((e) => [e.disabled, e.title]));
  assert.ok(off.length > 10 && off.every(([d, t]) => d && t === 'The run has ended'), JSON.stringify(off));
  assert.ok(await p.$$eval('#params input.val', (l) => l.length > 0 && l.every((e) => e.readOnly)));
}

test('a run that has ended takes no hold, edit nor default on the page', async () => {
  await withRun('kestrun_a.so', ['--speed', '0', '--duration', '1'], async (p) => {
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'ended');
    await runOverControls(p);
  });
});

test('after a restore the charts go on from the snapshot time, without the rows after it', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const status = async () => (await api('/api/status', undefined, s)).data;
    await until('a second of run', async () => (await status()).time > 1);
    assert.equal((await api('/api/snapshot', {}, s)).status, 200);
    const snap = await until('the snapshot', async () => (await api('/api/files', undefined, s)).data.snapshots[0]);
    await until('three seconds past the snapshot', async () => (await status()).time > snap.time + 3);
    // Restored while paused, then a few steps: the page's last rows are those
    // a little after the snapshot time, all before those it had.
    assert.equal((await api('/api/control', { action: 'pause' }, s)).status, 200);
    await until('paused', async () => (await status()).state === 'paused');
    const last = (await status()).lastEvent;
    assert.equal((await api('/api/restore', { name: snap.name }, s)).status, 200);
    await until('restored', async () => (await status()).events.some((e) => e.seq > last && e.kind === 'Restored'));
    for (let k = 0; k < 3; ++k) assert.equal((await api('/api/control', { action: 'step' }, s)).status, 200);
    await p.waitForFunction((t) => window.__vqChartEnd !== null && window.__vqChartEnd < t, {}, snap.time + 1);
    const times = await p.evaluate(() => window.__vqChartTimes());
    const back = times.findIndex((t, k) => k > 0 && !(t > times[k - 1]));
    assert.equal(back, -1, `time goes back at row ${back}: ${times.slice(Math.max(back - 2, 0), back + 2)}`);
  });
});

test('the pace the run keeps is shown, marked when it is below the pace asked, and none while paused', async () => {
  // No machine takes a step of the fixture (0.01 s) in 10 ns: a run that
  // cannot keep the pace asked, and has nearly every step an overrun.
  await withRun('vqfixture.so', ['--speed', '1e6', '--duration', '86400'], async (p, s) => {
    const pace = () => p.$eval('#pace-box', (b) => [b.querySelector('#pace').textContent, b.classList.contains('behind'), b.title]);
    await p.waitForFunction(() => / x$/.test(document.querySelector('#pace').textContent));
    const [text, behind, title] = await pace();
    assert.ok(+text.slice(0, -2) > 0 && +text.slice(0, -2) < 0.9e6, text);
    assert.ok(behind);
    assert.match(title, /asked: 1000000 x real time\. The run does not keep the pace asked/);
    assert.ok((await api('/api/status', undefined, s)).data.overruns > 0);
    // Its CSV grows fast; the list gives its size in the unit that reads best.
    await p.waitForFunction(() => /^vqhost-serve\.csv \d+\.\d MiB$/.test(document.querySelector('#files a[href$="vqhost-serve.csv"]')?.parentNode.textContent));
    assert.equal((await api('/api/control', { action: 'pause' }, s)).status, 200);
    await p.waitForFunction(() => document.querySelector('#pace').textContent === '—');
    assert.deepEqual((await pace()).slice(0, 2), ['—', false]);
  });
});

test('the pace of a run whose steps take longer than the pace is measured over reads as a step, not as no step', async () => {
  // A step of 0.01 s at 0.004 x real time lasts 2.5 s.
  await withRun('kestrun_a.so', ['--speed', '0.004', '--duration', '600'], async (p) => {
    const shown = new Set();
    await until('two steps and more', async () => {
      shown.add(await p.$eval('#pace', (e) => e.textContent));
      return (await p.$eval('#steps', (e) => +e.textContent)) >= 3;
    });
    await p.waitForFunction(() => document.querySelector('#pace').textContent !== '—');
    shown.add(await p.$eval('#pace', (e) => e.textContent));
    assert.ok(![...shown].includes('0 x'), [...shown].join(' | '));
    assert.match(await p.$eval('#pace-box', (b) => b.title), /asked: 0\.004 x real time/);
  });
});

test('a signal typed by its short name is added to a chart; a name of no signal, or of several, stays, marked', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p) => {
    const field = '.chart:first-child .chart-head input';
    const chips = () => p.$$eval('.chart:first-child .chip', (cs) => cs.map((c) => c.title.replace(/ \(click to remove\)$/, '')));
    const before = await chips();
    const sum = 'kestrun/s_generator/Sum:1';
    for (const [typed, added, why] of [
      ['nonexistent', null, 'No signal "nonexistent": pick one from the list'],
      ['Sum:1', null, 'No signal "Sum:1": pick one from the list'], // the last part of three names
      ['u_BT', 'Output/ Thruster forces/u_BT', ''],
      ['…/s_generator/Sum:1', sum, ''], // as its chip shows it
      ['time', null, 'No signal "time": pick one from the list'],
    ]) {
      const had = await chips();
      await retype(field, typed, p);
      await p.$eval(field, (e) => e.dispatchEvent(new Event('change')));
      assert.deepEqual(await p.$eval(field, (e) => [e.value, e.title, e.classList.contains('bad')]),
        added ? ['', '', false] : [typed, why, true], typed);
      assert.deepEqual(await chips(), added ? had.concat([added]) : had, typed);
    }
    assert.deepEqual(await chips(), before.concat(['Output/ Thruster forces/u_BT', sum]));
  });
});

test('the keyboard removes a signal from a chart and keeps its place in the run files', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p) => {
    // A signal's chip is a button: Enter on it removes the signal.
    const chips = () => p.$$eval('.chart:first-child .chip', (cs) => cs.map((c) => c.title));
    const names = await chips();
    assert.ok(names.length >= 2, names);
    await p.focus('.chart:first-child .chip');
    await p.keyboard.press('Enter');
    await p.waitForFunction((n) => document.querySelectorAll('.chart:first-child .chip').length === n, {}, names.length - 1);
    assert.deepEqual(await chips(), names.slice(1));
    // A file link that has the focus keeps it while the list is brought up
    // to date (the CSV grows).
    await p.waitForSelector('#files a[href$="vqhost-serve.csv"]');
    await p.focus('#files a[href$="vqhost-serve.csv"]');
    const text = await p.$eval('#files', (e) => e.textContent);
    await p.waitForFunction((t) => document.querySelector('#files').textContent !== t, {}, text);
    assert.equal(await p.evaluate(() => document.activeElement.getAttribute('href')), '/files/vqhost-serve.csv');
  });
});

test('a page whose sample stream is refused says so and gets it once one is free', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    // Every sample stream the server serves at once held by other clients
    // (the page's own given back first).
    await p.goto('about:blank');
    // Each response kept with its controller: one that is garbage collected
    // closes its connection, and its stream is free again.
    const held = [];
    await until('eight streams', async () => {
      const c = new AbortController();
      const r = await fetch(s.base + '/api/stream?cols=1', { headers: { Authorization: 'Bearer ' + s.token }, signal: c.signal });
      if (r.status === 200) held.push({ abort: () => c.abort(), r });
      else await r.body.cancel();
      return held.length === 8;
    });
    try {
      await p.goto(s.base + '/');
      await p.waitForSelector('body[data-ready="1"]');
      await p.waitForSelector('#stream-msg:not([hidden])');
      assert.match(await p.$eval('#stream-msg', (e) => e.textContent), /at most 8/);
    } finally {
      held.forEach((c) => c.abort());
    }
    await p.waitForFunction(() => window.__vqChartPoints > 0 && document.querySelector('#stream-msg').hidden, { timeout: 60000 });
  });
});

test('edits made while an Apply is on its way stay pending and go with the next Apply, pressed once it is back', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const [upper, lower] = ['/Saturation1/UpperLimit', '/Saturation1/LowerLimit'].map((n) => info.params.find((q) => q.name.endsWith(n)));
    const values = async () => (await api('/api/params', undefined, s)).data.values;
    const field = (q) => `tr[data-param="${q.index}"] input.val`;
    // The Apply's request is held back until the edits below are made.
    let release;
    const held = new Promise((r) => { release = r; });
    let sent, posts = 0;
    const seen = new Promise((r) => { sent = r; });
    await p.setRequestInterception(true);
    p.on('request', (req) => {
      if (req.method() === 'POST' && req.url().endsWith('/api/params')) { ++posts; sent(req.postData()); held.then(() => req.continue()); } else req.continue();
    });
    await retype(field(upper), '0.5', p);
    await p.click('#btn-apply');
    assert.match(await seen, /"value":"0\.5"/);
    // The element sent edited again, and another parameter edited.
    await retype(field(upper), '0.4', p);
    await retype(field(lower), '-0.4', p);
    // Apply pressed again while the first is on its way sends nothing.
    assert.ok(await p.$eval('#btn-apply', (b) => b.disabled));
    await p.click('#btn-apply');
    // A request the page makes after the press comes after any the press made.
    assert.equal(await p.evaluate(async () => (await fetch('/api/status')).status), 200);
    assert.equal(posts, 1);
    const reply = p.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/params'));
    release();
    assert.equal((await reply).status(), 200);
    assert.equal(posts, 1);
    await p.waitForSelector('#param-msg:not([hidden])');
    // The module has the value sent (committed at a later step), and only that.
    const v = await until('the value sent applied', async () => { const w = await values(); return w[upper.index][0] === 0.5 && w; });
    assert.equal(v[lower.index][0], -0.6);
    // Both later edits are still pending, as typed, and shown so.
    assert.equal(await p.$eval('#pending-count', (e) => e.textContent), '(2)');
    for (const [q, text] of [[upper, '0.4'], [lower, '-0.4']])
      assert.deepEqual(await p.$eval(field(q), (e) => [e.value, e.classList.contains('pending')]), [text, true]);
    await p.click('#btn-apply');
    await until('the later edits applied', async () => { const w = await values(); return w[upper.index][0] === 0.4 && w[lower.index][0] === -0.4; });
    await p.waitForFunction(() => document.querySelector('#pending-count').textContent === '' && !document.querySelector('input.val.pending'));
  });
});

test('Restore goes back to the snapshot just taken, or to the one picked in the list', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const status = async () => (await api('/api/status', undefined, s)).data;
    const listed = (name) => p.waitForSelector(`#snapshots option[value="${name}"]`);
    // Restores from the page's button and says which snapshot the run went back to.
    const restore = async () => {
      await p.waitForSelector('#btn-restore:not([disabled])');
      const last = (await status()).lastEvent;
      await p.click('#btn-restore');
      const ev = await until('restored', async () => (await status()).events.find((e) => e.seq > last && e.kind === 'Restored'));
      const name = ev.text.match(/snapshot-\d+\.state/)[0];
      // Next to the button, the page says which snapshot the run went back to, and to when.
      await p.waitForFunction((n) => document.querySelector('#run-msg').textContent.startsWith(`Restored ${n}: the run goes on from t = `), {}, name);
      assert.equal(await p.$eval('#run-msg', (m) => !m.hidden && !m.classList.contains('bad')), true);
      return name;
    };
    await until('a second of run', async () => (await status()).time > 1);
    await p.click('#btn-snapshot');
    await listed('snapshot-001.state');
    await p.waitForFunction(() => /^Snapshot snapshot-001\.state taken at t = \d/.test(document.querySelector('#run-msg').textContent));
    const first = (await api('/api/files', undefined, s)).data.snapshots[0];
    await until('two seconds past the first snapshot', async () => (await status()).time > first.time + 2);
    await p.click('#btn-snapshot');
    await listed('snapshot-002.state');
    assert.equal(await restore(), 'snapshot-002.state');
    // One picked by hand stays picked when a snapshot from elsewhere joins the list.
    await p.select('#snapshots', 'snapshot-001.state');
    assert.equal((await api('/api/snapshot', {}, s)).status, 200);
    await listed('snapshot-003.state');
    assert.equal(await restore(), 'snapshot-001.state');
    // A snapshot the module cannot take back is refused, and the page says so and why.
    writeFileSync(join(s.dir, 'snapshot-002.state'), 'not a snapshot');
    await p.select('#snapshots', 'snapshot-002.state');
    await p.click('#btn-restore');
    await p.waitForSelector('#run-msg.bad');
    assert.match(await p.$eval('#run-msg', (m) => m.textContent), /^Restore of snapshot-002\.state failed: ./);
  });
});

// The value a chart's legend shows for each of its signals at the newest
// row (the mouse at the right end of the chart), the run paused.
async function legendAtEnd(p, chart) {
  const box = await (await p.$(`${chart} .u-over`)).boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
  return p.$$eval(`${chart} .u-legend .u-series`, (rows) =>
    Object.fromEntries(rows.slice(1).map((r) => [r.querySelector('.u-label').textContent, r.querySelector('.u-value').textContent])));
}

test('infinite and NaN outputs show as inf, -inf and NaN, not as missing', async () => {
  await withRun('vqfixture.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const ports = Object.fromEntries(info.inputs.map((q) => [q.name, q.index]));
    const status = async () => (await api('/api/status', undefined, s)).data;
    // The chart shows sum = a + b * Gain + (integral of a), the integral and a * Vec(2).
    for (const name of ['Out/sum', 'vqfixture/Integrator:1', 'Out/vec2']) {
      await p.type('.chart:first-child .chart-head input', name);
      await p.$eval('.chart:first-child .chart-head input', (e) => e.dispatchEvent(new Event('change')));
    }
    const chart = '.chart:first-child';
    const gains = info.params.filter((q) => q.name.endsWith('Gain/Gain')).map((q) => ({ param: q.index, element: 0, value: 1e308 }));
    const pausedWith = async (what) => {
      assert.equal((await api('/api/control', { action: 'pause' }, s)).status, 200);
      const t = (await until('paused', async () => { const st = await status(); return st.state === 'paused' && st; })).time;
      await p.waitForFunction((end) => window.__vqChartEnd === end, {}, t);
      const shown = await legendAtEnd(p, chart);
      assert.equal((await api('/api/control', { action: 'resume' }, s)).status, 200);
      for (const [k, v] of Object.entries(what)) assert.equal(shown[k], v, JSON.stringify(shown));
    };
    // b * Gain beyond the range of a double: sum = inf.
    assert.equal((await api('/api/params', { changes: gains }, s)).status, 200);
    assert.equal((await api('/api/inputs', { port: ports['In/b'], value: 10 }, s)).status, 200);
    const heldAt = async (n) => (await until('held', async () => { const st = await status(); return st.held.length === n && st; })).time;
    const t1 = await heldAt(1);
    await until('a step past the hold', async () => (await status()).time > t1 + 0.1);
    await pausedWith({ 'Out/sum': 'inf' });
    // The integral of a = -1e308 reaches -inf within 2 s, and sum = inf - inf.
    assert.equal((await api('/api/inputs', { port: ports['In/a'], value: -1e308 }, s)).status, 200);
    const t2 = await heldAt(2);
    await p.waitForFunction(() => document.querySelector('#inputs tr[data-port="0"] td.now').textContent === '-1.0000e+308');
    await until('the integral past -1.8e308', async () => (await status()).time > t2 + 2.5);
    await pausedWith({ 'Out/sum': 'NaN', 'vqfixture/Integrator:1': '-inf', 'Out/vec2': '1.0000e+308' });
  });
});

test('a page whose server is gone or does not answer says so, and goes on once it answers', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const banner = () => p.$eval('#error', (e) => (e.hidden ? '' : e.textContent));
    const info = (await api('/api/info', undefined, s)).data;
    let streams = 0;
    p.on('request', (req) => { if (req.url().includes('/api/stream')) ++streams; });
    // The vessel (white) on the map.
    const vesselPixels = () => p.evaluate(() => {
      const c = document.querySelector('#map');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let k = 0; k < d.length; k += 4) if (d[k] > 240 && d[k + 1] > 240 && d[k + 2] > 240) ++n;
      return n;
    });
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'running');
    // The connection lost for a while: no answer to the page's requests.
    let cut = true;
    await p.setRequestInterception(true);
    p.on('request', (req) => (cut && req.url().includes('/api/') ? req.abort('connectionrefused') : req.continue()));
    await p.waitForFunction(() => !document.querySelector('#error').hidden);
    assert.match(await banner(), /^The server cannot be reached: .*keeps trying/);
    assert.doesNotMatch(await banner(), /run stopped/);
    cut = false;
    const live = () => p.waitForFunction(() => document.querySelector('#error').hidden && document.querySelector('#state').textContent === 'running');
    await live();
    // vqhost suspended (Ctrl+Z in its terminal), then resumed: its requests hang meanwhile.
    const vqhost = +readFileSync(`/proc/${s.proc.pid}/task/${s.proc.pid}/children`, 'utf8').trim().split(/\s+/)[0];
    process.kill(vqhost, 'SIGSTOP');
    try {
      await p.waitForFunction(() => document.querySelector('#error').textContent.startsWith('The server does not answer'));
    } finally {
      process.kill(vqhost, 'SIGCONT');
    }
    await live();
    // vqhost killed, and another started at the same address (with another token).
    process.kill(vqhost, 'SIGKILL');
    await until('the server gone', () => s.exited.code !== null);
    await p.waitForFunction(() => document.querySelector('#error').textContent.startsWith('The server cannot be reached'));
    assert.equal(await p.$eval('#state', (e) => e.textContent), 'disconnected');
    // Where the run was when the server went stays in view.
    assert.match(await p.$eval('#time', (e) => e.textContent), /^\d+\.\d\d$/);
    assert.match(await p.$eval('#steps', (e) => e.textContent), /^\d+$/);
    const dir = mkdtempSync(join(tmpdir(), 'vq-serve-run-'));
    const again = await serve('kestrun_a.so', ['--duration', '600', '--port', s.base.split(':').pop()], dir);
    try {
      await p.waitForFunction(() => document.querySelector('#error').textContent.startsWith('The server at this address does not take this page'));
      assert.match(await banner(), /open the address it printed/);
      // The page tries the refused sample stream again now and then; the old
      // run's samples stay on it meanwhile: the vessel stays on the map, and
      // a chart added shows them.
      const tries = streams;
      await until('two more tries of the stream', async () => streams >= tries + 2);
      assert.ok(await vesselPixels() > 20);
      const points = await p.evaluate(() => window.__vqChartPoints);
      await p.click('#btn-addchart');
      await p.type('.chart:last-child .chart-head input', info.columns[1]);
      await p.$eval('.chart:last-child .chart-head input', (e) => e.dispatchEvent(new Event('change')));
      await until('another try', async () => streams >= tries + 3);
      await p.waitForFunction((n) => window.__vqChartPoints > n, {}, points);
      assert.ok(await vesselPixels() > 20);
    } finally {
      await api('/api/shutdown', {}, again).catch(() => {});
      await until('server exit', () => again.exited.code !== null, 30000).catch(() => again.proc.kill('SIGKILL'));
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

test('rows missing from the samples leave a gap in the charts and in the track, not a line across, and are counted', async () => {
  // The page's sample stream answered with three stretches of rows: 50 rows
  // lost between the first two (the stream too slow for them), and the time
  // jumping by half a second before the third (rows the run's ring dropped).
  // Then the stream is cut off, and the one the browser opens anew starts 50
  // rows after the last one the page has (they left the server's history).
  let info, streams = 0;
  const connections = [[[0, 0, 100], [50, 150, 250], [0, 300, 400]], [[0, 450, 500]]]; // [lost, first step, end step]
  const body = (cols, batches, retry) => `retry: ${retry}\n\n` + batches.map(([lost, k0, k1]) => {
    const rows = [];
    for (let k = k0; k < k1; ++k) rows.push(cols.map((c, j) => (j ? 1 + k * info.baseStep : k * info.baseStep)));
    return `event: samples\ndata: ${JSON.stringify({ cols, lost, rows })}\n\n`;
  }).join('');
  await withRun('velmora_b.so', ['--duration', '600'], async (p, s) => {
    const times = await until('the rows charted', async () => { const t = await p.evaluate(() => window.__vqChartTimes?.() ?? []); return t.length >= 350 && t; });
    const values = await p.evaluate(() => window.__vqChartSeries(1));
    // One row of nulls in each gap, between the last row before it and the first after it.
    const gaps = values.flatMap((v, k) => (v === null ? [k] : []));
    assert.equal(gaps.length, 3, JSON.stringify(gaps));
    for (const [k, before, after] of [[gaps[0], 99, 150], [gaps[1], 249, 300], [gaps[2], 399, 450]]) {
      assert.ok(times[k - 1] === before * info.baseStep && times[k + 1] === after * info.baseStep, JSON.stringify(times.slice(k - 1, k + 2)));
      assert.ok(times[k] > times[k - 1] && times[k] < times[k + 1]);
    }
    // The track on the map in four parts.
    await until('the track drawn in parts', async () => (await p.evaluate(() => window.__trackParts)) === 4, 30000)
      .catch(async () => assert.equal(await p.evaluate(() => window.__trackParts), 4));
    // The page says how many rows its stream lost (50 too slow, 50 not sent
    // again), apart from those the run dropped (the server's count).
    const readout = (id) => p.$eval(id, (e) => [e.parentElement.querySelector('label').textContent, e.textContent]);
    await p.waitForFunction(() => document.querySelector('#dropped').textContent !== '—' && document.querySelector('#page-lost').textContent === '100', { timeout: 10000 })
      .catch(() => {});
    assert.deepEqual(await readout('#page-lost'), ['lost by this page', '100']);
    assert.deepEqual(await readout('#dropped'), ['samples lost by the run', String((await api('/api/status', undefined, s)).data.dropped)]);
  }, async (p) => {
    await p.setRequestInterception(true);
    p.on('request', async (req) => {
      if (!req.url().includes('/api/stream')) return req.continue();
      const cols = new URL(req.url()).searchParams.get('cols').split(',').map(Number);
      const k = Math.min(streams++, 1);
      req.respond({ status: 200, contentType: 'text/event-stream', body: body(cols, connections[k], k ? 600000 : 50) });
    });
    p.on('response', async (r) => { if (r.url().endsWith('/api/info')) info = await r.json(); });
    // The parts of the vessel's track (drawn in its own colour) at the map's last drawing.
    await p.evaluateOnNewDocument(() => {
      const P = CanvasRenderingContext2D.prototype, { beginPath, moveTo, stroke } = P;
      let moves = 0;
      P.beginPath = function (...a) { moves = 0; return beginPath.apply(this, a); };
      P.moveTo = function (...a) { ++moves; return moveTo.apply(this, a); };
      P.stroke = function (...a) {
        if (this.canvas.id === 'map' && this.strokeStyle === '#4cc9f0') window.__trackParts = moves;
        return stroke.apply(this, a);
      };
    });
  });
});

test('positions at map coordinates read apart on the map, in the inputs and on the charts', async () => {
  // The vessel and its route at a UTM-sized place, on a 10 m grid.
  const route = [[6000003, 500000], [6000050, 500000], [6000050, 500040], [6000003, 500040], [6000003, 500000]];
  const args = ['--duration', '600', '--input', 'Input/x=6000010', '--input', 'Input/y=500010',
    '--set', 'velmora/Waypoint generator/WP data/Value=' + route.flat().join(',')];
  await withRun('velmora_b.so', args, async (p) => {
    // The texts of the map's last drawing, with where they were drawn.
    const texts = () => p.evaluate(() => window.__mapTexts);
    // Drawn with the run's positions: before the first samples come (a slow
    // machine) the map shows its empty view, whose grid is labelled 3, 4, 5 ...
    await until('the map drawn with its grid at the vessel', async () =>
      (await texts()).some((t) => Math.abs(Number(t.text.replace(/,/g, '')) - 6000000) < 100));
    const numbers = (await texts()).filter((t) => /^-?[\d,]+(\.\d+)?$/.test(t.text));
    const [ys, xs] = [numbers.filter((t) => t.x === 4), numbers.filter((t) => t.x !== 4)];
    for (const [labels, near] of [[xs, 6000000], [ys, 500000]]) {
      const v = labels.map((t) => Number(t.text.replace(/,/g, '')));
      assert.ok(v.length >= 4, JSON.stringify(labels));
      assert.deepEqual(v, v.map((_, k) => v[0] + 10 * k), JSON.stringify(labels));
      assert.ok(Math.abs(v[0] - near) < 100, JSON.stringify(labels));
    }
    // The ports' values to the metre, not 6.0000e+6 for 6,000,010.
    const now = (port) => p.$eval(`#inputs tr[data-port="${port}"] td.now`, (e) => e.textContent);
    const ports = (await p.evaluate(async () => (await (await fetch('/api/info')).json()).inputs));
    const [x, y] = ['Input/x', 'Input/y'].map((n) => ports.find((q) => q.name === n).index);
    await p.waitForFunction((k) => document.querySelector(`#inputs tr[data-port="${k}"] td.now`).textContent !== '—', {}, x);
    assert.deepEqual([await now(x), await now(y)], ['6000010', '500010']);
    // A chart of the position: its value axis has room for its labels.
    await p.type('.chart:first-child .chart-head input', 'input/Input/x');
    await p.$eval('.chart:first-child .chart-head input', (e) => e.dispatchEvent(new Event('change')));
    await until('a chart axis in millions', async () => (await p.evaluate(() => window.__chartTexts)).some((t) => /^-?\d{1,3}(,\d{3}){2}/.test(t.text)));
    const clipped = (await p.evaluate(() => window.__chartTexts)).filter((t) => t.left < -0.5);
    assert.deepEqual(clipped, []);
  }, (p) => p.evaluateOnNewDocument(() => {
    const { clearRect, fillText } = CanvasRenderingContext2D.prototype;
    window.__mapTexts = [];
    let drawing = [];
    CanvasRenderingContext2D.prototype.clearRect = function (...a) {
      if (this.canvas.id === 'map') { window.__mapTexts = drawing; drawing = []; }
      return clearRect.apply(this, a);
    };
    // The charts' labels with their left ends (uPlot aligns value labels to the right).
    window.__chartTexts = [];
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
      if (this.canvas.id === 'map') drawing.push({ text: String(text), x, y });
      else if (this.canvas.closest('.chart')) {
        const w = this.measureText(text).width, align = this.textAlign;
        const left = align === 'right' || align === 'end' ? x - w : align === 'center' ? x - w / 2 : x;
        window.__chartTexts.push({ text: String(text), left });
        if (window.__chartTexts.length > 400) window.__chartTexts.splice(0, 200);
      }
      return fillText.call(this, text, x, y, ...rest);
    };
  }));
});

test('a parameter the module does not give back shows as not readable, not as a change', async () => {
  await withRun('vqfixture.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const [bad, mat] = ['Bad/Value', 'Mat/Value'].map((n) => info.params.find((q) => q.name.endsWith(n)));
    assert.deepEqual((await api('/api/params', undefined, s)).data.values[bad.index], [null]);
    const field = (q) => `tr[data-param="${q.index}"] input.val`;
    await p.waitForFunction((f) => document.querySelector(f).value === '1', {}, field(mat));
    assert.deepEqual(await p.$eval(field(bad), (e) => [e.value, e.placeholder, e.classList.contains('off-default'), e.closest('tr').classList.contains('changed')]),
      ['', 'not readable', false, false]);
  });
});

test('a parameter that is not finite shows as inf, -inf or NaN, not as missing nor as a change', async () => {
  await withRun('vqfixture_clockonly.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const [gain, vec, bad] = ['Gain/Gain', 'Vec/Value', 'Bad/Value'].map((n) => info.params.find((q) => q.name.endsWith(n)));
    const row = (q) => `tr[data-param="${q.index}"]`;
    const fields = (q) => p.$$eval(`${row(q)} input.val`, (l) => l.map((e) => [e.value, e.placeholder, e.classList.contains('off-default')]));
    await p.waitForFunction((r) => document.querySelector(r + ' input.val').value !== '', {}, row(gain));
    assert.deepEqual(await fields(gain), [['inf', '', false]]);
    assert.deepEqual(await fields(vec), [['NaN', '', false], ['-inf', '', false], ['0.1', '', false]]);
    for (const q of [gain, vec]) assert.equal(await p.$eval(row(q), (r) => r.classList.contains('changed')), false);
    assert.deepEqual(await p.$$eval([gain, vec].map((q) => row(q) + ' td.def').join(','), (l) => l.map((e) => e.textContent)),
      ['inf', 'NaN, -inf, 0.1']);
    // One the module does not give back is still told apart.
    assert.deepEqual(await fields(bad), [['', 'not readable', false]]);
  });
});

test('step times read in ns, µs, ms or s, as the run summary has them', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p) => {
    const shown = () => p.$$eval(['#st-median', '#st-p99', '#st-max'].join(','), (l) => l.map((e) => e.textContent));
    const cases = [
      [{ median: 4.2e-8, p99: 9.996e-7, max: 2.48e-5 }, ['42 ns', '1.0 µs', '24.8 µs']],
      [{ median: 9.9996e-4, p99: 0.9996217, max: 2.5 }, ['1.00 ms', '999.62 ms', '2.500 s']],
    ];
    for (const [stats, want] of cases) {
      await p.evaluate((st) => { window.__statsShown = st; }, stats);
      await p.waitForFunction((w) => [...document.querySelectorAll('#st-median, #st-p99, #st-max')].map((e) => e.textContent).join('|') === w.join('|'), {}, want)
        .catch(async () => assert.deepEqual(await shown(), want));
    }
  }, (p) => p.evaluateOnNewDocument(() => {
    // The status as the server sends it, with the statistics the test gives.
    const real = window.fetch;
    window.fetch = async (url, init) => {
      const r = await real(url, init);
      if (!String(url).startsWith('/api/status') || !window.__statsShown) return r;
      const d = await r.json();
      d.stats = { ...d.stats, ...window.__statsShown };
      return new Response(JSON.stringify(d), { status: r.status, headers: r.headers });
    };
  }));
});

test('an applied edit stays shown until the module gives its value back', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const upper = info.params.find((q) => q.name.endsWith('/Saturation1/UpperLimit'));
    const field = `tr[data-param="${upper.index}"] input.val`;
    // In a paused run, as an engineer tunes between two steps.
    assert.equal((await api('/api/control', { action: 'pause' }, s)).status, 200);
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'paused');
    // An event without words reads as its kind alone ("Paused", not "Paused: ").
    await p.waitForFunction(() => [...document.querySelectorAll('#events li.Paused')].some((e) => /^t=\d+\.\d\d Paused$/.test(e.textContent)));
    const before = (await api('/api/params', undefined, s)).data.values;
    // The page's reads of the values answered as from before the commit, for a while.
    let stale = false, replied = false, staleReads = 0;
    await p.setRequestInterception(true);
    p.on('request', (req) => {
      if (req.method() === 'POST' && req.url().endsWith('/api/params')) req.continue();
      else if (stale && req.url().endsWith('/api/params')) {
        if (replied) ++staleReads;
        req.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ values: before }) });
      } else req.continue();
    });
    p.on('response', (r) => { if (r.request().method() === 'POST' && r.url().endsWith('/api/params')) replied = true; });
    await retype(field, '0.5', p);
    stale = true;
    await p.click('#btn-apply');
    await until('two reads after the reply', async () => staleReads >= 2);
    assert.deepEqual(await p.$eval(field, (e) => [e.value, e.classList.contains('pending'), e.classList.contains('applied')]), ['0.5', false, true]);
    // However long the old value comes back (the page's clock a minute on).
    await p.evaluate(() => { const now = Date.now; Date.now = () => now() + 60000; });
    await until('two more reads', async () => staleReads >= 4);
    assert.deepEqual(await p.$eval(field, (e) => [e.value, e.classList.contains('applied')]), ['0.5', true]);
    // The module's own value again once it has it: also one set elsewhere later.
    stale = false;
    await until('the value applied', async () => (await api('/api/params', undefined, s)).data.values[upper.index][0] === 0.5);
    assert.equal((await api('/api/params', { changes: [{ param: upper.index, element: 0, value: 0.7 }] }, s)).status, 200);
    await p.waitForFunction((f) => document.querySelector(f).value === '0.7' && !document.querySelector(f).classList.contains('applied'), {}, field);
  });
});

// The page reads a value typed as the server does: what it marks bad the
// server refuses, for the reason the field's title gives, and what it takes
// the server takes.
test('a value typed is marked bad exactly when the server refuses it, with the server\'s reason', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const upper = info.params.find((q) => q.name.endsWith('/Saturation1/UpperLimit'));
    const field = `tr[data-param="${upper.index}"] input.val`;
    const below = 'number out of range (not 0, but its magnitude is below the smallest number, about 4.9e-324)';
    const beyond = 'number out of range (its magnitude is beyond the largest number, about 1.8e308)';
    const infinite = 'is not a finite number: only finite values can be written';
    for (const [typed, why] of [
      ['0x10', 'bad number for value: "0x10"'],
      ['0b1', 'bad number for value: "0b1"'],
      ['1e-400', `${below} for value: "1e-400"`],
      ['-2e-324', `${below} for value: "-2e-324"`],
      ['1e400', `${beyond} for value: "1e400"`],
      ['Infinity', `inf ${infinite}`],
      ['-inf', `-inf ${infinite}`],
      ['NaN', `nan ${infinite}`],
      ['1e', 'bad number for value: "1e"'],
      ['1_0', 'bad number for value: "1_0"'],
      ['   ', 'no value given (the text is empty)'],
      [' 2.5 ', ''],
      ['1.', ''],
      ['+.5e-3', ''],
      ['-0', ''],
      ['3e-324', ''], // the smallest number, rounded to
      ['0e-400', ''],
      ['1.7e308', ''],
    ]) {
      await retype(field, typed, p);
      assert.deepEqual(await p.$eval(field, (e) => [e.classList.contains('bad'), e.title]),
        [!!why, `${upper.name}[0]` + (why ? ': ' + why : '')], typed);
      // As the page sends it.
      const r = await api('/api/params', { changes: [{ param: upper.index, element: 0, value: typed.trim() }] }, s);
      assert.deepEqual([r.status, r.data.error], why ? [400, `"${upper.name}"[0]: ${why}`] : [200, undefined], typed);
    }
  });
});

test('an Apply the run refuses says so and shows the module\'s value, not the one sent', async () => {
  // The engine has no inline parameter writes: the run refuses them.
  await withRun('engine.so', ['--duration', '600'], async (p, s) => {
    // Each input's hold and give-back buttons are in the panel's view, also
    // next to the engine's long port names (command_EngineOn).
    const clipped = await p.$$eval('#inputs tr', (rows) => {
      const box = document.querySelector('#inputs').parentElement.getBoundingClientRect();
      return rows.filter((tr) => [...tr.querySelectorAll('button')].some((b) => b.getBoundingClientRect().right > box.right))
        .map((tr) => tr.cells[0].textContent);
    });
    assert.deepEqual(clipped, []);
    const info = (await api('/api/info', undefined, s)).data;
    const field = 'tr[data-param="0"] input.val';
    const was = info.params[0].defaults[0];
    await p.waitForFunction((f) => document.querySelector(f).value !== '', {}, field);
    // The reply to the Apply comes only once the page has the run's word on it.
    await p.setRequestInterception(true);
    p.on('request', async (req) => {
      if (req.method() !== 'POST' || !req.url().endsWith('/api/params')) return req.continue();
      const r = await api('/api/params', JSON.parse(req.postData()), s);
      await p.waitForFunction(() => [...document.querySelectorAll('#events li')].some((e) => e.className === 'Refused'));
      req.respond({ status: r.status, contentType: 'application/json', body: JSON.stringify(r.data) });
    });
    await p.select('#apply-mode', 'inline');
    await retype(field, '0.25', p);
    await p.click('#btn-apply');
    await p.waitForSelector('#param-msg.bad:not([hidden])');
    assert.equal(await p.$eval('#param-msg', (e) => e.textContent), 'Not applied: the module has no inline parameter writes');
    await p.waitForFunction((f, v) => document.querySelector(f).value === v, {}, field, String(was));
    assert.equal(await p.$eval(field, (e) => e.classList.contains('applied')), false);
    assert.equal((await api('/api/params', undefined, s)).data.values[0][0], was);
  });
});

test('a page loaded anew shows the last 600 s of the run in its charts, or what the server holds', async () => {
  // As fast as possible: 650 s of the engine at once.
  await withRun('engine.so', ['--speed', '0', '--duration', '650'], async (p, s) => {
    const end = (await until('the run\'s end', async () => { const st = (await api('/api/status', undefined, s)).data; return st.state === 'ended' && st; })).time;
    // The charts' time range once they show the window asked for, with the run's end at the right.
    const shown = async (typed, want) => {
      await p.reload();
      await p.waitForSelector('body[data-ready="1"]');
      await retype('#window', typed, p);
      await p.$eval('#window', (e) => e.dispatchEvent(new Event('change')));
      assert.equal(await p.$eval('#window', (e) => e.value), String(want));
      return p.waitForFunction((t, w) => {
        const r = window.__vqChartRange;
        return window.__vqChartEnd === t && r && r[0] !== null && Math.abs(r[1] - t) < 0.015 && Math.abs(r[1] - r[0] - w) < 0.03;
      }, { timeout: 30000 }, end, want).catch(async () => assert.fail(JSON.stringify(await p.evaluate(() => window.__vqChartRange))));
    };
    // Before, a page loaded anew was sent the last 6000 rows: 60 s at the engine's step.
    await shown('600', 600);
    // A server whose history holds less (a small step, many columns) offers no more.
    await p.evaluateOnNewDocument(() => {
      const real = window.fetch;
      window.fetch = async (url, init) => {
        const r = await real(url, init);
        if (!String(url).startsWith('/api/info')) return r;
        return new Response(JSON.stringify({ ...(await r.json()), historySeconds: 120 }), { status: r.status, headers: r.headers });
      };
    });
    await shown('600', 120);
  });
});

test('a reload with edits not applied asks first, and keeps them when declined', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    const info = (await api('/api/info', undefined, s)).data;
    const upper = info.params.find((q) => q.name.endsWith('/Saturation1/UpperLimit'));
    const field = `tr[data-param="${upper.index}"] input.val`;
    await p.waitForFunction((f) => document.querySelector(f).value !== '', {}, field);
    const asked = [];
    p.on('dialog', (d) => { asked.push(d.type()); d.dismiss(); });
    await retype(field, '0.5', p);
    await p.evaluate(() => location.reload());
    await until('the question', async () => asked.length === 1);
    assert.equal(asked[0], 'beforeunload');
    assert.deepEqual(await p.$eval(field, (e) => [e.value, e.classList.contains('pending')]), ['0.5', true]);
    // Nothing pending: no question.
    await p.click('#btn-discard');
    await p.reload();
    await p.waitForSelector('body[data-ready="1"]');
    assert.deepEqual(asked, ['beforeunload']);
    // Edits left when the run has ended cannot be applied any more: no question.
    await p.waitForFunction((f) => document.querySelector(f).value !== '', {}, field);
    await retype(field, '0.5', p);
    assert.equal((await api('/api/control', { action: 'stop' }, s)).status, 200);
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'ended');
    await p.reload();
    await p.waitForSelector('body[data-ready="1"]');
    assert.deepEqual(asked, ['beforeunload']);
  });
});

test('a status answer older than the one shown does not take the page back (a paused run shown running)', async () => {
  await withRun('kestrun_a.so', ['--duration', '600'], async (p, s) => {
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'running');
    const stale = (await api('/api/status', undefined, s)).data;
    assert.equal(stale.state, 'running');
    // Every state the page shows from here on.
    await p.evaluate(() => {
      window.__vqStates = [];
      const st = document.querySelector('#state');
      new MutationObserver(() => window.__vqStates.push(st.textContent)).observe(st, { childList: true, characterData: true, subtree: true });
    });
    // The poll's next status request is held; Pause asks for the status anew,
    // and that answer comes first. The held one is then answered as the
    // server would have answered it before the pause.
    let held = null, after = 0;
    await p.setRequestInterception(true);
    p.on('request', (req) => {
      if (!req.url().includes('/api/status')) return req.continue();
      if (!held) { held = req; return; }
      if (held !== true) return req.continue();
      ++after;
      return req.continue();
    });
    await until('a status request held', () => held !== null, 10000);
    await p.click('#btn-pause');
    await p.waitForFunction(() => document.querySelector('#state').textContent === 'paused');
    const shown = held;
    held = true;
    await shown.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(stale) });
    await until('two status answers after it', () => after >= 2, 10000);
    await p.waitForFunction(() => window.__vqStates.filter((t) => t === 'paused').length > 0);
    const states = await p.evaluate(() => window.__vqStates);
    assert.deepEqual(states.slice(states.indexOf('paused')).filter((t) => t !== 'paused'), [], states.join(', '));
  });
});
