// The board's page: draws what the board shows (a stream of server-sent
// events from /api/events) and sends what the user does (/api/input,
// /api/control). No other resource is fetched.
'use strict';

const W = 320, H = 240;
// The panel's 16 grey levels, 0 (clear) to 15 (darkest), between the tint of
// an unlit STN pixel and its ink.
const CLEAR = [0xc7, 0xcf, 0xbc], INK = [0x1b, 0x22, 0x2c];
const PALETTE = Array.from({ length: 16 }, (_, g) => CLEAR.map((c, i) => Math.round(c + (INK[i] - c) * g / 15)));
// The 7-segment latch: a segment is lit while its bit is 0.
const SEG_BITS = { a: 7, b: 6, c: 5, dp: 4, d: 3, e: 2, g: 1, f: 0 };

const $ = (id) => document.getElementById(id);

// What tests and curious users can read: the last view, the frames drawn and
// the latency of the last ones (ms from the change being due to the draw).
const ev40 = window.ev40 = { palette: PALETTE, view: null, lcdSeq: -1, frames: 0, latency: [], delivery: [], connected: false };

// ---- the LCD
const canvas = $('lcd');
const ctx = canvas.getContext('2d', { alpha: false });
const image = ctx.createImageData(W, H);
// A clear panel until the first frame arrives.
ctx.fillStyle = `rgb(${PALETTE[0].join(',')})`;
ctx.fillRect(0, 0, W, H);

function drawLcd(ev) {
  const data = JSON.parse(ev.data);
  const bin = atob(data.pixels);
  const px = image.data;
  const put = (o, c) => { px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255; };
  // Two pixels a byte, the left one in the high nibble.
  for (let i = 0; i < bin.length; i++) {
    const b = bin.charCodeAt(i);
    put(8 * i, PALETTE[b >> 4]);
    put(8 * i + 4, PALETTE[b & 15]);
  }
  ctx.putImageData(image, 0, 0);
  // A stream's first frame is the one the board showed already: no latency.
  const fresh = ev40.lcdSeq >= 0 && data.seq > ev40.lcdSeq;
  ev40.lcdSeq = data.seq;
  ev40.frames++;
  if (fresh && data.t) {
    ev40.latency.push(Date.now() - data.t + (data.lag || 0));
    ev40.delivery.push(Date.now() - data.t);
    if (ev40.latency.length > 200) { ev40.latency.shift(); ev40.delivery.shift(); }
  }
}

let scale = Number(localStorage.getItem('ev40.scale')) || 2;
function setScale(s) {
  scale = Math.min(6, Math.max(1, s));
  // A whole number of device pixels per panel pixel, also on a screen with
  // a fractional pixel ratio, so that every panel pixel is the same square.
  const dpr = window.devicePixelRatio || 1;
  const k = Math.max(1, Math.round(scale * dpr));
  canvas.style.width = W * k / dpr + 'px';
  canvas.style.height = H * k / dpr + 'px';
  $('zoom').textContent = scale + '×';
  localStorage.setItem('ev40.scale', String(scale));
}
$('zoom-in').addEventListener('click', () => setScale(scale + 1));
$('zoom-out').addEventListener('click', () => setScale(scale - 1));
setScale(scale);
// The browser's zoom changes the pixel ratio (and fires resize).
window.addEventListener('resize', () => setScale(scale));

// ---- the view: LEDs, display, meters, controls
function pad(n, w) { return String(n).padStart(w, '0'); }
function clock(seconds) {
  const ms = Math.floor(seconds * 1000);
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60, s = Math.floor(ms / 1000) % 60;
  return `${h}:${pad(m, 2)}:${pad(s, 2)}.${pad(ms % 1000, 3)}`;
}

const segs = [...document.querySelectorAll('#seg [data-seg]')];
// DOM writes only where something changed: a page left open costs little.
const shown = new Map();
function put(id, text) {
  if (shown.get(id) === text) return;
  shown.set(id, text);
  $(id).textContent = text;
}
function showView(ev) {
  const v = JSON.parse(ev.data);
  const was = ev40.view || {};
  ev40.view = v;
  if (v.ended) {
    // ev40 has stopped: nothing to reconnect to.
    stream.close();
    ev40.connected = false;
    $('link').textContent = 'run ended';
    $('link').className = 'link off';
    for (const b of document.querySelectorAll('.bar button, .key, .pb, #line')) b.disabled = true;
  }
  if (!was.leds || was.leds.left !== v.leds.left) $('led-left').classList.toggle('lit', v.leds.left);
  if (!was.leds || was.leds.right !== v.leds.right) $('led-right').classList.toggle('lit', v.leds.right);
  if (was.segments !== v.segments) {
    for (const s of segs) s.classList.toggle('lit', !(v.segments >> SEG_BITS[s.dataset.seg] & 1));
    put('segs', '0x' + v.segments.toString(16).padStart(2, '0'));
  }
  put('time', clock(v.time));
  put('rtf', v.running ? v.rtf.toFixed(v.rtf < 10 ? 2 : v.rtf < 100 ? 1 : 0) + '×' : v.debugger ? 'held by GDB' : 'paused');
  put('load', Math.round(v.load * 100) + ' %');
  if (was.running !== v.running) {
    $('run').classList.toggle('paused', !v.running);
    $('run').querySelector('.label').textContent = v.running ? 'Pause' : 'Run';
  }
  if (was.speed !== v.speed)
    for (const b of document.querySelectorAll('.speed button'))
      b.setAttribute('aria-checked', String(b.dataset.speed === String(v.speed)));
}

// ---- the console
const pre = $('console');
const MAX_CONSOLE = 100000;
function appendConsole(text, cls) {
  const stick = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const node = cls ? Object.assign(document.createElement('span'), { className: cls, textContent: text }) : document.createTextNode(text);
  pre.appendChild(node);
  while (pre.textContent.length > MAX_CONSOLE && pre.firstChild) pre.removeChild(pre.firstChild);
  if (stick) pre.scrollTop = pre.scrollHeight;
}
$('clear').addEventListener('click', () => { pre.textContent = ''; });
$('send').addEventListener('submit', (e) => {
  e.preventDefault();
  const line = $('line').value;
  $('line').value = '';
  postInput({ console: line + '\n' });
  appendConsole('› ' + line + '\n', 'sent');
});

// ---- the stream
let stream = null;
function connect() {
  const es = stream = new EventSource('/api/events');
  // Each connection starts with the console's recent history: shown afresh.
  es.addEventListener('open', () => { ev40.connected = true; ev40.lcdSeq = -1; pre.textContent = ''; $('link').textContent = 'live'; $('link').className = 'link on'; });
  es.addEventListener('error', () => { ev40.connected = false; $('link').textContent = 'reconnecting'; $('link').className = 'link off'; });
  es.addEventListener('lcd', drawLcd);
  es.addEventListener('view', showView);
  es.addEventListener('console', (ev) => appendConsole(JSON.parse(ev.data).replace(/\r\n?/g, '\n')));
}

// ---- inputs
// A request that fails on the way (a connection the server was closing) is
// sent once more; a refusal is only reported.
function post(path, body, again = true) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
    .then((r) => { if (!r.ok) console.warn(`ev40: ${path} ${JSON.stringify(body)}: ${r.status}`); })
    .catch((e) => {
      console.warn(`ev40: ${path} ${JSON.stringify(body)}: ${e}`);
      if (again) return post(path, body, false);
    });
}
// Presses and releases go one at a time: two requests in flight may reach
// the server in either order, and a release ahead of its press would leave
// the key held.
let inputs = Promise.resolve();
function postInput(body) {
  inputs = inputs.then(() => post('/api/input', body));
  return inputs;
}
const held = new Map();  // 'key:3', 'button:left' -> element
function press(kind, code, el, down) {
  const id = kind + ':' + code;
  if (down === held.has(id)) return;
  if (down) held.set(id, el); else held.delete(id);
  el.classList.toggle('down', down);
  postInput({ [kind]: code, action: down ? 'down' : 'up' });
}
function holdable(el, kind, code) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    el.setPointerCapture(e.pointerId);
    press(kind, code, el, true);
  });
  for (const t of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(t, () => press(kind, code, el, false));
  el.addEventListener('keydown', (e) => { if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); press(kind, code, el, true); } });
  el.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') press(kind, code, el, false); });
}

const keys = {};
for (let code = 0; code < 16; code++) {
  const k = document.createElement('button');
  k.type = 'button';
  k.className = 'key';
  k.textContent = code.toString(16).toUpperCase();
  k.dataset.key = String(code);
  k.setAttribute('aria-label', 'key ' + k.textContent);
  holdable(k, 'key', code);
  $('keypad').appendChild(k);
  keys[code.toString(16)] = k;
}
holdable($('pb-left'), 'button', 'left');
holdable($('pb-right'), 'button', 'right');

function keyTarget(e) {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k.length === 1 && keys[k]) return ['key', parseInt(k, 16), keys[k]];
  if (e.key === 'ArrowLeft') return ['button', 'left', $('pb-left')];
  if (e.key === 'ArrowRight') return ['button', 'right', $('pb-right')];
  return null;
}
window.addEventListener('keydown', (e) => {
  const t = keyTarget(e);
  if (!t) return;
  e.preventDefault();
  if (!e.repeat) press(t[0], t[1], t[2], true);
});
window.addEventListener('keyup', (e) => {
  const t = keyTarget(e);
  if (t) press(t[0], t[1], t[2], false);
});
// A key the page never sees go up (the window lost focus) is let go.
window.addEventListener('blur', () => {
  for (const [id, el] of [...held]) { const [kind, code] = id.split(':'); press(kind, kind === 'key' ? Number(code) : code, el, false); }
});

// ---- controls
$('run').addEventListener('click', () => post('/api/control', { run: !(ev40.view && ev40.view.running) }));
$('reset').addEventListener('click', () => post('/api/control', { reset: true }));
for (const b of document.querySelectorAll('.speed button'))
  b.addEventListener('click', () => post('/api/control', { speed: b.dataset.speed === 'max' ? 'max' : Number(b.dataset.speed) }));

connect();
