// The README's picture of the page: `node tests/web/shoot.mjs OUT.png`
// after a build. It confirms the two menu screens so that the ride screen
// shows, and holds the right push button a moment so the wheel turns.
import { startBoard, launchChromium } from './board.mjs';

const out = process.argv[2] || 'page.png';
const board = await startBoard();
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1680, height: 790 }, deviceScaleFactor: 1 });
  await page.goto(board.url);
  await page.waitForFunction(() => window.ev40.frames > 0);
  await page.waitForTimeout(1500);
  for (let i = 0; i < 2; i++) {
    await page.click('.key[data-key="2"]');
    await page.waitForTimeout(800);
  }
  await page.locator('#pb-right').dispatchEvent('pointerdown', { button: 0, pointerId: 1 });
  await page.waitForTimeout(4000);
  await page.locator('#pb-right').dispatchEvent('pointerup', { button: 0, pointerId: 1 });
  await page.waitForTimeout(3000);
  await page.screenshot({ path: out });
  console.log('wrote ' + out);
} finally {
  await browser.close();
  await board.stop();
}
