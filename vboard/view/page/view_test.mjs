// The live view in a real browser: Debian's chromium, headless, driven by playwright-core, against
// `vboard --view 0` booting the firmware. Each test reads the board's own outputs (--lcd-png,
// --timeline, --vcd) or its registers after the run, and waits on board time or the page's
// state, never on a fixed wall-clock delay. Screenshots go to $TEST_TMPDIR. One browser serves
// every test, two at a time, each with its own board and page; a failure names its test.
//   VBOARD=... FIRMWARE_BIN=... CHROMIUM=... TEST_TMPDIR=... node --test view_test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const scratch = process.env.TEST_TMPDIR || '/tmp';
const guard = { timeout: 30000 };  // only reached when something hangs

// vboard with --view 0 and `args`; resolves once it printed the view's URL.
function startBoard(args) {
  const board = spawn(process.env.VBOARD, [process.env.FIRMWARE_BIN, '--serial0', 'none', '--view', '0', ...args],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  board.stderrText = '';
  board.ended = new Promise((resolve) => board.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    board.stderr.on('data', (chunk) => {
      board.stderrText += chunk;
      const url = /view on (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(board.stderrText);
      if (url && !board.url) {
        board.url = url[1];
        resolve(board);
      }
    });
    board.ended.then(() => reject(new Error('vboard ended before serving the view: ' + board.stderrText)));
  });
}

// Ends the run as a person would (SIGTERM): every output is written.
async function stopBoard(board) {
  board.kill('SIGTERM');
  const end = await board.ended;
  assert.equal(end.code, 128 + 15, 'vboard did not end by SIGTERM with its outputs: ' + board.stderrText);
}

// One browser for every test, each page in a context of its own (no state shared between them).
let browser;
before(async () => { browser = await chromium.launch({ executablePath: process.env.CHROMIUM }); });
after(async () => { await browser?.close(); });

async function withPage(board, use) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(board.url);
    await page.waitForFunction(() => window.vboardView.hello && window.vboardView.state, null, guard);
    await use(page);
    assert.deepEqual(errors, [], 'the page threw');
  } finally {
    await context.close();
  }
}

const boardTime = (page) => page.evaluate(() => BigInt(window.vboardView.state.time).toString()).then(BigInt);
const ms = (picos) => Number(picos) / 1e9;

// Until the page shows board time past `picos` (and the LCD's first frame).
async function waitForBoardTime(page, picos) {
  await page.waitForFunction((t) => window.vboardView.frame > 0 && BigInt(window.vboardView.state.time) >= BigInt(t),
                             picos.toString(), guard);
}

// Pauses and waits until the page says so; the board time it stopped at.
async function pause(page) {
  await page.click('#pause');
  await page.waitForFunction(() => window.vboardView.state.running === false, null, guard);
  return boardTime(page);
}

// A step of `us` of board time from a paused board, until the page shows its end.
async function step(page, us) {
  const before = await boardTime(page);
  await page.selectOption('#step-size', String(us));
  await page.click('#step');
  await page.waitForFunction((t) => BigInt(window.vboardView.state.time) >= BigInt(t) &&
                               window.vboardView.state.running === false,
                             (before + BigInt(us) * 1000000n).toString(), guard);
  return boardTime(page);
}

// A block's registers as the page's register view reads them (peeks: no side effects).
async function registers(page, block) {
  await page.evaluate(() => { window.vboardView.registers = null; });
  await page.selectOption('#block', block);
  await page.click('#read-registers');
  await page.waitForFunction(() => window.vboardView.registers !== null, null, guard);
  const reply = await page.evaluate(() => window.vboardView.registers);
  return Object.fromEntries(reply.registers.map((r) => [r.name, parseInt(r.value, 16)]));
}

// The RGB pixels of an 8-bit RGB or RGBA PNG, as the board writes them.
function decodePng(bytes) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at), type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, 'colour type ' + body[9]);
    }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data)), stride = width * channels;
  const rgb = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)], line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? line[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (line[i] + predictor) & 0xFF;
    }
    for (let x = 0; x < width; ++x) line.copy(rgb, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, rgb };
}

// Two at a time: each board is paced to wall time, so most of a case is waiting for it.
describe('the live view', { concurrency: 2 }, () => {
  test('TheTokenIsRequiredAndBadMessagesCloseOnlyTheirPage', async () => {
    const board = await startBoard([]);
    try {
      const url = new URL(board.url), base = url.origin, token = url.searchParams.get('token');
      const status = async (path) => (await fetch(base + path)).status;
      assert.equal(await status('/?token=' + token), 200);
      assert.equal(await status('/'), 403, 'the page without the token');
      assert.equal(await status('/?token=' + token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))), 403, 'a wrong token');
      assert.equal(await status('/view.js'), 403, 'an asset without the token');
      assert.equal(await status('/xterm.js?token=' + token), 200);
      for (const path of ['/../../etc/passwd', '/etc/passwd', '/CMakeLists.txt', '/view_test.mjs', '/package.json'])
        assert.equal(await status(path + '?token=' + token), 404, path + ' is not one of the page\'s files');
      await withPage(board, async (page) => {
        // From the page's own origin: a socket without the token never opens; a malformed or oversized
        // message closes that socket alone.
        const outcome = await page.evaluate(async (host) => {
          const attempt = (path, message) => new Promise((resolve) => {
            const socket = new WebSocket('ws://' + host + path);
            let opened = false;
            socket.onopen = () => { opened = true; if (message !== undefined) socket.send(message); };
            socket.onclose = () => resolve(opened ? 'closed after open' : 'refused');
            if (message === undefined) socket.onmessage = () => { socket.close(); };
          });
          const token = new URLSearchParams(location.search).get('token');
          return {
            withoutToken: await attempt('/socket'),
            malformed: await attempt('/socket?token=' + token, '{"type":"key",'),
            oversized: await attempt('/socket?token=' + token, JSON.stringify({ type: 'pause', pad: 'x'.repeat(5000) })),
            unknownKey: await attempt('/socket?token=' + token, '{"type":"key","name":"K99","down":true}'),
          };
        }, url.host);
        assert.deepEqual(outcome, { withoutToken: 'refused', malformed: 'closed after open', oversized: 'closed after open',
                                    unknownKey: 'closed after open' });
        // The page's own socket lives on, and the board too.
        const before = await boardTime(page);
        await waitForBoardTime(page, before + 20000000000n);
        assert.equal(await page.evaluate(() => document.getElementById('connection').textContent), 'live');
      });
      await stopBoard(board);
      for (const reason of ['a refused message (not a JSON object)', 'a message above 4096 bytes', "no key named 'K99'"])
        assert.match(board.stderrText, new RegExp('vboard: view: page \\d+ sent .*' + reason.replace(/[()]/g, '\\$&')),
                     'not logged: ' + reason);
    } finally {
      board.kill('SIGKILL');
    }
  });

  test('TheLcdCanvasHoldsThePictureOfLcdPng', async () => {
    const dir = mkdtempSync(join(scratch, 'view-lcd-'));
    const board = await startBoard(['--lcd-png', join(dir, 'lcd.png')]);
    try {
      let canvas;
      await withPage(board, async (page) => {
        await waitForBoardTime(page, 300000000000n);  // past the boot's picture
        await pause(page);
        await registers(page, 'LCD');  // a round trip: the frame of the paused board is on the page
        // The pixels as base64: an array of numbers this size takes the protocol a second.
        canvas = Buffer.from(await page.evaluate(() => {
          const c = document.getElementById('lcd');
          const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let text = '';
          for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
          return btoa(text);
        }), 'base64');
        await page.screenshot({ path: join(scratch, 'view-lcd.png') });
      });
      await stopBoard(board);  // the picture at the end: the paused board's
      const png = decodePng(readFileSync(join(dir, 'lcd.png')));
      assert.equal(png.width * png.height * 4, canvas.length, 'the canvas is the panel\'s size');
      let differ = 0;
      for (let i = 0; i < png.width * png.height; ++i)
        for (let c = 0; c < 3; ++c) differ += png.rgb[i * 3 + c] !== canvas[i * 4 + c] ? 1 : 0;
      assert.equal(differ, 0, 'canvas pixels differ from --lcd-png');
      assert.ok(png.rgb.some((v) => v !== 0), 'the picture is not black');
    } finally {
      board.kill('SIGKILL');
    }
  });

  // The timeline's "LEDs lit: ..." lines as [time in picoseconds, [lit, lit, lit, lit]].
  function ledEvents(timeline) {
    const events = [];
    for (const line of timeline.split('\n')) {
      const m = /^(\d+)\.(\d{6}) ms  LEDs lit: (.*)$/.exec(line);
      if (!m) continue;
      const lit = [1, 2, 3, 4].map((n) => m[3].split(' ').includes(String(n)));
      events.push([BigInt(m[1]) * 1000000000n + BigInt(m[2]) * 1000n, lit]);
    }
    return events;
  }

  test('TheLedsToggleWithTheTimeline', async () => {
    const dir = mkdtempSync(join(scratch, 'view-leds-'));
    const board = await startBoard(['--timeline', join(dir, 'timeline.txt')]);
    try {
      const seen = [];
      await withPage(board, async (page) => {
        await waitForBoardTime(page, 200000000000n);
        await pause(page);
        for (let i = 0; i < 12; ++i) {
          const time = await step(page, 10000);
          const lit = await page.evaluate(() => [1, 2, 3, 4].map((n) => document.getElementById('led' + n).classList.contains('lit')));
          seen.push([time, lit]);
        }
        await page.screenshot({ path: join(scratch, 'view-leds.png') });
      });
      await stopBoard(board);
      const events = ledEvents(readFileSync(join(dir, 'timeline.txt'), 'utf8'));
      for (const [time, lit] of seen) {
        const last = events.filter(([t]) => t <= time).pop();
        assert.deepEqual(lit, last[1], 'the page\'s LEDs at ' + ms(time) + ' ms');
      }
      assert.ok(new Set(seen.map(([, lit]) => lit.join())).size > 1, 'the LEDs did not toggle in 120 ms: ' + JSON.stringify(seen.map(([t, lit]) => [ms(t), lit])));
    } finally {
      board.kill('SIGKILL');
    }
  });

  // GPF0's key and K1 (on GPG0): each button's press and release reach its pin.
  for (const [key, signal] of [['GPF0', 'KEY_GPF0'], ['K1', 'KEY_K1']]) {
    test('Pressing' + key + 'ShowsOnItsPin', async () => {
      const dir = mkdtempSync(join(scratch, 'view-key-'));
      const board = await startBoard(['--vcd', join(dir, 'pins.vcd')]);
      try {
        let pressedAt, releasedAt;
        await withPage(board, async (page) => {
          await waitForBoardTime(page, 200000000000n);
          await pause(page);
          // The button's own pointer events: the step button's click then moves no pointer off it.
          const button = page.locator('#key-' + key);
          await button.dispatchEvent('pointerdown');
          pressedAt = await boardTime(page);
          const held = await step(page, 1000);
          assert.equal(await page.evaluate((k) => window.vboardView.state.pins[k], key), false, key + ' high while held');
          await page.screenshot({ path: join(scratch, 'view-key-' + key + '.png') });
          await button.dispatchEvent('pointerup');
          releasedAt = held;
          await step(page, 1000);
          assert.equal(await page.evaluate((k) => window.vboardView.state.pins[k], key), true, key + ' low after release');
        });
        await stopBoard(board);
        const vcd = readFileSync(join(dir, 'pins.vcd'), 'utf8');
        const id = new RegExp('\\$var wire 1 (\\S+) ' + signal + ' \\$end').exec(vcd)[1];
        const changes = [];
        let time = 0n;
        for (const line of vcd.split('\n')) {
          if (line.startsWith('#')) time = BigInt(line.slice(1)) * 1000n;  // ns to ps
          else if (line.slice(1) === id) changes.push([time, line[0]]);
        }
        const press = changes.find(([, v]) => v === '0');
        assert.ok(press, 'the VCD never shows ' + signal + ' low: ' + JSON.stringify(changes.map(([t, v]) => [ms(t), v])));
        // The VCD counts whole nanoseconds.
        assert.ok(press[0] + 1000n > pressedAt && press[0] <= pressedAt + 1000000000n, 'pressed at ' + ms(press[0]) + ' ms');
        const release = changes.find(([t, v]) => v === '1' && t > press[0]);
        assert.ok(release && release[0] + 1000n > releasedAt, 'the release is not in the VCD after ' + ms(releasedAt) + ' ms');
      } finally {
        board.kill('SIGKILL');
      }
    });
  }

  test('TypingReachesUart0sReceiveFifo', async () => {
    const board = await startBoard([]);
    try {
      await withPage(board, async (page) => {
        await waitForBoardTime(page, 300000000000n);  // after "the end", the firmware no longer reads the console
        await pause(page);
        // The firmware runs UART0 without its FIFO: one byte waits in URXH0, flagged in UTRSTAT0.
        const before = await registers(page, 'UART0');
        assert.equal(before.UTRSTAT0 & 1, 0, 'UART0 holds a received byte before any typing');
        await page.click('#terminal');
        await page.keyboard.type('v');
        await step(page, 1000);  // a byte at 115200 baud takes 87 us
        const after = await registers(page, 'UART0');
        assert.equal(after.UTRSTAT0 & 1, 1, 'UTRSTAT0 ' + after.UTRSTAT0.toString(16) + ': no byte received');
        assert.equal(after.URXH0, 'v'.charCodeAt(0), 'URXH0 holds the byte typed');
        const again = await registers(page, 'UART0');
        assert.equal(again.UTRSTAT0 & 1, 1, 'reading the register view took the byte');
        await page.screenshot({ path: join(scratch, 'view-uart.png') });
      });
      await stopBoard(board);
    } finally {
      board.kill('SIGKILL');
    }
  });

  test('PauseStopsBoardTime', async () => {
    const board = await startBoard([]);
    try {
      await withPage(board, async (page) => {
        await waitForBoardTime(page, 50000000000n);
        const stopped = await pause(page);
        // The page keeps hearing from the board while it is paused: the time stays.
        const states = await page.evaluate(() => window.vboardView.states);
        await page.waitForFunction((n) => window.vboardView.states >= n + 5, states, guard);
        assert.equal(await boardTime(page), stopped, 'board time moved while paused');
        assert.equal((await registers(page, 'TIMERS')).TCNTO4 !== undefined, true);
        assert.equal(await boardTime(page), stopped, 'board time moved while paused');
        await page.click('#run');
        await waitForBoardTime(page, stopped + 30000000000n);
      });
      await stopBoard(board);
    } finally {
      board.kill('SIGKILL');
    }
  });
});
