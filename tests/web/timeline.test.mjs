// The page's timeline in Debian's Chromium: keys clicked through the menu
// and a reset, the timeline dragged back before the last press (the LCD,
// the canvas and the console show that moment), the moment saved and
// loaded headless, the run resumed from there (the future gone, the reset's
// banner too), and the session saved and replayed to the same screen and
// UART bytes; the run's --record, cut back where the run went back, replays
// to the run's end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard, launchChromium, boardLcd, decodeGreyPng, lcdText, send, state, until, firmware, ev40 } from './board.mjs';

let board, browser, page, dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-timeline-'));
  board = await startBoard(['--record', path.join(dir, 'live.ev40rec'), '--screenshot', path.join(dir, 'live.png'),
    '--uart0', path.join(dir, 'live.uart')]);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
  page.on('pageerror', (e) => { throw e; });
  page.on('console', (m) => { if (m.type() === 'warning') console.log('page:', m.text()); });
  await page.goto(board.url);
  await page.waitForFunction(() => window.ev40.frames > 0 && window.ev40.view !== null);
});

after(async () => {
  await browser?.close();
  await board?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Last: the run ends, and its own recording plays back to its end.
async function endAndReplay() {
  // The board's own UART output: the bytes of the discarded future (which
  // reached --uart0 as they came) are not in it.
  const output = (await state(board.url)).console.text;
  const code = await board.stop();
  board = null;
  assert.equal(code, 130);
  const r = spawnSync(ev40, ['run', '--replay', file('live.ev40rec'), firmware, '--screenshot', file('again.png'),
    '--uart0', file('again.uart')], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.ok(fs.readFileSync(file('again.png')).equals(fs.readFileSync(file('live.png'))), 'the replayed screen differs');
  assert.equal(fs.readFileSync(file('again.uart'), 'latin1'), output, 'the replayed UART bytes differ');
  // The live stream had the reset's banner too; the board's past has not.
  assert.equal(banners(fs.readFileSync(file('live.uart'), 'latin1')), 2);
  assert.equal(banners(output), 1);
}

const file = (name) => path.join(dir, name);
const view = () => page.evaluate(() => window.ev40.view);
const banners = (text) => (text.match(/Qulm Firmware/g) || []).length;
const consoleText = () => page.evaluate(() => document.getElementById('console').textContent);

function canvasLevels() {
  return page.evaluate(() => {
    const c = document.getElementById('lcd');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const index = new Map(window.ev40.palette.map((rgb, g) => [rgb.join(','), g]));
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push(index.get(`${d[i]},${d[i + 1]},${d[i + 2]}`) ?? -1);
    return out;
  });
}
function differing(a, b) {
  let n = 0;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++;
  return n + Math.abs(a.length - b.length);
}
// The page's canvas once it shows the board's frame, and that frame.
async function shownFrame() {
  const lcd = await boardLcd(board.url);
  await page.waitForFunction((seq) => window.ev40.lcdSeq === seq, lcd.seq);
  return { lcd, canvas: await canvasLevels() };
}
// Drags the timeline's thumb from where it is to the place of `seconds`.
async function dragTo(seconds) {
  const box = await page.locator('#tl').boundingBox();
  const [min, max, value] = await page.evaluate(() => {
    const r = document.getElementById('tl');
    return [Number(r.min), Number(r.max), Number(r.value)];
  });
  // The thumb's centre runs from half a thumb in from each end.
  const thumb = 16, y = box.y + box.height / 2;
  const x = (t) => box.x + thumb / 2 + (box.width - thumb) * (t - min) / (max - min);
  await page.mouse.move(x(value), y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(x(value + (seconds - value) * i / 8), y);
  await page.mouse.up();
}
async function download(selector, name) {
  const [d] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  await d.saveAs(file(name));
  return file(name);
}

test('dragged back before a press, the page shows that moment; resumed, the future is gone and the run goes on', async () => {
  assert.equal(await page.locator('#timeline').isVisible(), true);
  await until('the wheel-size screen', async () => (await lcdText(board.url, 30, 20, 10)) === 'Bienvenido');
  await page.click('.key[data-key="2"]');
  await until('the weight screen', async () => (await lcdText(board.url, 40, 60, 14, true)) === 'Escoja su peso');
  const onWeight = (await state(board.url)).time;
  // The board runs on the weight screen a while (board time, not host time).
  await until('half a second on the weight screen', async () => (await state(board.url)).time > onWeight + 0.5);
  const weight = await shownFrame();
  assert.equal(differing(weight.canvas, weight.lcd.levels), 0);
  const beforePress = (await state(board.url)).time;
  await page.click('.key[data-key="2"]');
  await until('the ride screen', async () => (await lcdText(board.url, 15, 20, 9)) === 'Distancia');
  // A reset: the firmware's banner a second time, and the menu again.
  await page.click('#reset');
  await until('a second banner', async () => banners(await consoleText()) === 2);
  await until('the menu after the reset', async () => (await lcdText(board.url, 30, 20, 10)) === 'Bienvenido');
  const newest = (await view()).timeline.end;
  assert.ok(newest > beforePress);

  // Back to the weight screen, before the second press.
  // 0.3 s after the weight screen was seen: 0.2 s inside it either side,
  // far more than a pixel of the range.
  await dragTo(onWeight + 0.3);
  // The drag's last place reached (the board was at the ones before it on the way).
  const sent = await until('the drag\'s last seek answered', () => page.evaluate(() =>
    !window.ev40.timeline.busy() && window.ev40.timeline.sent()));
  const back = await until('the board at that moment', async (seen) => {
    const v = seen.last = await view();
    return v.timeline.past && !v.running && Math.abs(v.time - sent) < 1e-6 && v;
  });
  assert.ok(back.time > onWeight + 0.1 && back.time < beforePress, `${back.time} s is not on the weight screen`);
  assert.equal(await lcdText(board.url, 40, 60, 14, true), 'Escoja su peso');
  const there = await shownFrame();
  assert.equal(differing(there.canvas, there.lcd.levels), 0, 'the canvas is not the board\'s frame');
  assert.equal(differing(there.lcd.levels, weight.lcd.levels), 0, 'the weight screen then is not the one seen live');
  // The console as of then: one banner, the reset's not yet.
  await until('the console as it was', async () => banners(await consoleText()) === 1);
  assert.ok(await page.locator('#tl-resume').isEnabled());
  // The board waits in the past: its time stands.
  const t0 = (await state(board.url)).time;
  assert.equal(t0, back.time);

  // The moment as a state file, loaded headless: the same screen.
  const moment = await download('#tl-state', 'moment.ev40state');
  const r = spawnSync(ev40, ['run', '--load-state', moment, firmware, '--for', '1ms', '--screenshot', file('moment.png')],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const loaded = decodeGreyPng(fs.readFileSync(file('moment.png')));
  assert.equal(differing(loaded, there.lcd.levels), 0, 'the loaded state shows another screen');

  // Resume from here, the board paused first so that the moment holds
  // still: the future (the ride screen, the reset) is gone.
  assert.equal((await send(board.url, 'api/control', { run: false })).status, 202);
  await page.click('#tl-resume');
  const resumed = await until('the board at the newest moment', async (seen) => {
    const v = seen.last = await view();
    return !v.timeline.past && v;
  });
  assert.equal(resumed.timeline.end_ps, back.time_ps, 'the newest moment is not the one resumed from');
  assert.equal(resumed.time_ps, back.time_ps);
  assert.equal(banners(await consoleText()), 1);
  assert.equal(await lcdText(board.url, 40, 60, 14, true), 'Escoja su peso');
  await page.click('#run');
  await page.waitForFunction(() => window.ev40.view.running);
  // And the run goes on from there: the press again reaches the ride screen.
  await page.click('.key[data-key="2"]');
  await until('the ride screen again', async () => (await lcdText(board.url, 15, 20, 9)) === 'Distancia');
  assert.equal(banners(await consoleText()), 1);

  // The session so far, paused, replayed headless: the same screen and bytes.
  await page.click('#run');
  await page.waitForFunction(() => !window.ev40.view.running);
  const end = await shownFrame();
  const uart = (await state(board.url)).console.text;
  const session = await download('#tl-session', 'page.ev40rec');
  const replay = spawnSync(ev40, ['run', '--replay', session, firmware, '--screenshot', file('replay.png'),
    '--uart0', file('replay.uart')], { encoding: 'utf8', timeout: 60000 });
  assert.equal(replay.status, 0, replay.stderr);
  const inputs = /--replay: (\d+) of (\d+) inputs/.exec(replay.stderr);
  assert.ok(inputs && inputs[1] === inputs[2] && Number(inputs[1]) >= 3, replay.stderr);
  assert.equal(differing(decodeGreyPng(fs.readFileSync(file('replay.png'))), end.lcd.levels), 0, 'the replayed screen differs');
  assert.equal(fs.readFileSync(file('replay.uart'), 'latin1'), uart, 'the replayed UART bytes differ');
  await page.click('#run');
  await page.waitForFunction(() => window.ev40.view.running);
});

test('the timeline API refuses what it cannot do', async () => {
  const post = (body) => fetch(new URL('api/timeline', board.url), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  for (const body of [{}, { seek: -1 }, { seek: 'start' }, { resume: false }, { seek: 1, resume: true }, { when: 1 }])
    assert.equal((await post(body)).status, 400, JSON.stringify(body));
  assert.equal((await fetch(new URL('api/timeline', board.url))).status, 405);
  assert.equal((await fetch(new URL('api/state.ev40state?x=1', board.url))).status, 400);
  // Back and to the newest again: nothing discarded.
  const end = (await state(board.url)).timeline.end;
  assert.equal((await post({ seek: 0 })).status, 202);
  await until('the history\'s start', async () => (await state(board.url)).timeline.past);
  assert.equal((await post({ seek: 'end' })).status, 202);
  const v = await until('the newest moment', async (seen) => { const s = seen.last = await state(board.url); return !s.timeline.past && s; });
  assert.ok(v.timeline.end >= end);
});

test('the run\'s recording follows it back in time: replayed, it ends as the run did', endAndReplay);
