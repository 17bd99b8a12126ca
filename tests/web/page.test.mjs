// The board's page in Debian's Chromium, headless, driven as a rider would:
// the ride computer's menu confirmed with clicks on key 2, the ride screen on
// the canvas checked against the board's own LCD image, the right push
// button held, the left LED watched, a line typed into the console, the
// keyboard, and the run controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBoard, launchChromium, boardLcd, lcdText, state, until } from './board.mjs';

let board, browser, page;

before(async () => {
  board = await startBoard();
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on('pageerror', (e) => { throw e; });
  // What the page reports (a refused or failed request) shows with a failure.
  page.on('console', (m) => { if (m.type() === 'warning') console.log('page:', m.text()); });
  await page.goto(board.url);
  await page.waitForFunction(() => window.ev40.frames > 0 && window.ev40.view !== null);
});

after(async () => {
  await browser?.close();
  await board?.stop();
});

const view = () => page.evaluate(() => window.ev40.view);

// The canvas as grey levels, through the page's own palette.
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

async function clickKey(k) {
  await page.click(`.key[data-key="${k}"]`);
}

test('the menu screens are confirmed by clicking key 2', async () => {
  await until('the wheel-size screen', async () => (await lcdText(board.url, 30, 20, 10)) === 'Bienvenido');
  await clickKey(2);
  await until('the weight screen', async () => (await lcdText(board.url, 40, 60, 14, true)) === 'Escoja su peso');
  await clickKey(2);
  await until('the ride screen', async () => (await lcdText(board.url, 15, 20, 9)) === 'Distancia');
});

test('the ride screen on the canvas is the board\'s LCD image, pixel for pixel', async () => {
  // Paused, the frame holds still while both are read.
  await page.click('#run');
  await page.waitForFunction(() => window.ev40.view && !window.ev40.view.running);
  const lcd = await boardLcd(board.url);
  await page.waitForFunction((seq) => window.ev40.lcdSeq === seq, lcd.seq);
  const shown = await canvasLevels();
  assert.equal(shown.length, 320 * 240);
  let differ = 0, first = -1;
  for (let i = 0; i < shown.length; i++) if (shown[i] !== lcd.levels[i]) { differ++; if (first < 0) first = i; }
  assert.equal(differ, 0, `${differ} pixels differ, the first at (${first % 320}, ${Math.floor(first / 320)})`);
  assert.ok(lcd.levels.some((g) => g === 15) && lcd.levels.some((g) => g === 0), 'ink on a clear screen');
  // Shown at twice its size by default, without smoothing.
  const box = await page.locator('#lcd').boundingBox();
  assert.deepEqual([box.width, box.height], [640, 480]);
  assert.equal(await page.locator('#lcd').evaluate((c) => getComputedStyle(c).imageRendering), 'pixelated');
  // Resized in whole steps, 1x to 6x.
  for (const [button, width] of [['#zoom-in', 960], ['#zoom-out', 640], ['#zoom-out', 320], ['#zoom-out', 320], ['#zoom-in', 640]]) {
    await page.click(button);
    assert.equal((await page.locator('#lcd').boundingBox()).width, width, button);
  }
  await page.click('#run');
  await page.waitForFunction(() => window.ev40.view.running);
});

test('holding the right push button raises the speed field', async () => {
  const speed = async () => Number((await lcdText(board.url, 130, 100, 3, true)).trim());
  const before = await until('a speed on the ride screen', async () => { const s = await speed(); return s > 0 && s; });
  const pb = page.locator('#pb-right');
  await pb.hover();
  await page.mouse.down();
  await page.waitForFunction(() => window.ev40.view.buttons.right);
  assert.ok(await pb.evaluate((e) => e.classList.contains('down')));
  await page.waitForTimeout(2000);
  await page.mouse.up();
  await page.waitForFunction(() => !window.ev40.view.buttons.right);
  const after = await until('a higher speed', async () => { const s = await speed(); return s > before && s; });
  assert.ok(after > before, `speed ${before} -> ${after}`);
});

test('the left LED toggles with the wheel', async () => {
  const toggles = await page.evaluate(() => new Promise((done) => {
    const led = document.getElementById('led-left');
    let n = 0, lit = led.classList.contains('lit');
    const watch = new MutationObserver(() => {
      if (led.classList.contains('lit') !== lit) { lit = !lit; n++; }
    });
    watch.observe(led, { attributes: true });
    setTimeout(() => { watch.disconnect(); done(n); }, 3000);
  }));
  assert.ok(toggles >= 3, `${toggles} toggles in 3 s`);
});

test('a line typed into the console goes to UART0', async () => {
  const { console_in: before } = await view();
  await page.fill('#line', 'hola, placa');
  await page.press('#line', 'Enter');
  await page.waitForFunction((n) => window.ev40.view.console_in === n, before + 'hola, placa\n'.length);
  assert.match(await page.textContent('#console'), /› hola, placa\n/);
  // The console pane holds what the board sent, the start-up report first.
  const api = await state(board.url);
  assert.ok((await page.textContent('#console')).includes(api.console.text.replace(/\r\n?/g, '\n').slice(0, 100)));
});

test('keys of the keyboard hold keypad keys and push buttons', async () => {
  // Away from the console's line, whose keys are text.
  await page.evaluate(() => document.activeElement?.blur());
  const cases = [
    ['7', '.key[data-key="7"]', (s) => s.keys === 1 << 7],
    ['b', '.key[data-key="11"]', (s) => s.keys === 1 << 11],
    ['ArrowLeft', '#pb-left', (s) => s.buttons.left],
  ];
  for (const [key, element, held] of cases) {
    await page.keyboard.down(key);
    await page.waitForFunction((e) => document.querySelector(e).classList.contains('down'), element);
    const look = async (seen) => { const s = await state(board.url); seen.last = { keys: s.keys, buttons: s.buttons }; return s; };
    await until(key + ' held on the board', async (seen) => held(await look(seen)));
    await page.keyboard.up(key);
    await until(key + ' let go', async (seen) => { const s = await look(seen); return s.keys === 0 && !s.buttons.left; });
    assert.ok(!(await page.locator(element).evaluate((e) => e.classList.contains('down'))));
  }
});

test('a press delayed on the way still comes before its release', async () => {
  // The first request (key 7's press) is held back; its release must wait
  // for it, or the board would see the release first and the key stay down.
  let delayed = 0;
  await page.route('**/api/input', async (route) => {
    if (delayed++ === 0) await new Promise((r) => setTimeout(r, 400));
    await route.continue();
  });
  try {
    await clickKey(7);
    await page.waitForTimeout(1000);
    assert.ok(delayed >= 2, 'both the press and the release went out');
    const s = await state(board.url);
    assert.equal(s.keys, 0, 'no key left held');
  } finally {
    await page.unroute('**/api/input');
  }
});

test('pause, speed and reset', async () => {
  await page.click('#run');
  await page.waitForFunction(() => !window.ev40.view.running);
  const t = (await state(board.url)).time_ps;
  await page.waitForTimeout(300);
  assert.equal((await state(board.url)).time_ps, t, 'virtual time stands still while paused');
  assert.equal(await page.textContent('#run .label'), 'Run');
  await page.click('#run');
  await until('time going on', async () => (await state(board.url)).time_ps > t);

  await page.click('.speed button[data-speed="10"]');
  await page.waitForFunction(() => window.ev40.view.speed === 10);
  assert.equal(await page.getAttribute('.speed button[data-speed="10"]', 'aria-checked'), 'true');
  await page.click('.speed button[data-speed="1"]');
  await page.waitForFunction(() => window.ev40.view.speed === 1);

  await page.click('#reset');
  await page.waitForFunction(() => window.ev40.view.resets === 1);
  await until('the menu again', async () => (await lcdText(board.url, 30, 20, 10)) === 'Bienvenido');
});

test('a second tab watches the same board', async () => {
  const other = await browser.newPage();
  await other.goto(board.url);
  await other.waitForFunction(() => window.ev40.frames > 0);
  await page.click('#run');
  await page.waitForFunction(() => !window.ev40.view.running);
  await other.waitForFunction(() => !window.ev40.view.running);
  const { seq } = await boardLcd(board.url);
  for (const p of [page, other]) await p.waitForFunction((s) => window.ev40.lcdSeq === s, seq);
  assert.deepEqual(await other.evaluate(() => window.ev40.view.time_ps), await page.evaluate(() => window.ev40.view.time_ps));
  await other.click('#run');
  await page.waitForFunction(() => window.ev40.view.running);
  await other.close();
});

test('a board that waits for its debugger shows as held by GDB', async () => {
  const b = await startBoard(['--gdb', '0']);
  const p = await browser.newPage();
  try {
    await p.goto(b.url);
    await p.waitForFunction(() => window.ev40.view !== null);
    assert.equal(await p.textContent('#rtf'), 'held by GDB');
    assert.equal(await p.textContent('#run .label'), 'Run');
    // The boot monitor has run up to main, and the board stands there.
    const t = (await state(b.url)).time;
    assert.ok(t > 0 && t < 0.001, `time ${t}`);
    await p.waitForTimeout(300);
    assert.equal((await state(b.url)).time, t);
  } finally {
    await p.close();
    assert.equal(await b.stop(), 130);
  }
});

test('Ctrl-C ends the run, and the page says so', async () => {
  assert.equal(await board.stop(), 130, 'ev40 ends on Ctrl-C with 130');
  await page.waitForFunction(() => document.getElementById('link').textContent === 'run ended');
  assert.ok(await page.locator('.key[data-key="2"]').isDisabled());
});
