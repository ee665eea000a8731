// SPDX-License-Identifier: MIT
// The tracker in headless Chromium, served by lighttpd with the real convert: the list, a bug's
// page, a comment posted with the captcha's answer, a wrong answer, markup and characters that
// must not get through, and a screenshot of the bug page.
//
// Settings from the environment (CTest sets them): VREL_SITE_ROOT (the site's folder, whose vrel/
// is the build's data directory), VREL_BUILD_DIR, VREL_SOURCE_DIR, VREL_SCREENSHOT (the picture
// to save), and optionally CHROMIUM (else chromium is looked up on PATH).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { SiteServer, findProgram } from './server.mjs';

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const server = new SiteServer({
  root: setting('VREL_SITE_ROOT'),
  build: setting('VREL_BUILD_DIR'),
  source: setting('VREL_SOURCE_DIR'),
});
const screenshot = setting('VREL_SCREENSHOT');

// The example bugs' headers, given to vrelctl new on standard input as ISO-8859-1 bytes.
const bugs = [
  ['Crash when the list is empty', 'open', 'ana', 'list', '2024-05-01', ''],
  ['Caf\u00e9 menu shows the wrong price', 'open', 'Jos\u00e9', 'menu', '2024-05-02',
    'Seen on the second page.\\nNot on the first.'],
  ['Old captcha pictures pile up', 'fixed', 'bob', 'captcha', '2024-05-03', ''],
].map((lines) => Buffer.from(lines.join('\n') + '\n', 'latin1'));

let browser;
let page;
const problems = [];

before(async () => {
  await server.start(bugs);
  const executablePath = process.env.CHROMIUM || findProgram('chromium') ||
      findProgram('chromium-browser');
  if (!executablePath) throw new Error('chromium is not installed');
  browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
});

// The bug file's bytes as ISO-8859-1 text.
function bugFile(id) {
  return fs.readFileSync(path.join(server.vrel, 'bugs', String(id)), 'latin1');
}

// Pictures whose captcha has been answered, and the answers of the pictures seen so far.
const usedPictures = new Set();
const answers = new Map();

// Waits for a captcha picture that has not been answered yet and returns its answer. The picture
// is named by a number that says nothing of its words; its answer file (whose name is the
// answer) is the newest one, made by the puzzlemint run that gave the page the picture.
async function captchaAnswer() {
  const image = page.locator('#captcha-image');
  await page.waitForFunction((used) => {
    const img = document.getElementById('captcha-image');
    return !img.hidden && img.complete && img.naturalWidth > 0 && !used.includes(img.src);
  }, [...usedPictures], { timeout: 30000 });
  const src = await image.evaluate((img) => img.src);
  if (!answers.has(src)) {
    const dir = path.join(server.vrel, 'captchas');
    const files = fs.readdirSync(dir, { encoding: 'latin1' })
        .filter((name) => name.endsWith('.txt'))
        .map((name) => ({ name, made: fs.statSync(path.join(dir, name), { bigint: true }).mtimeNs }))
        .sort((a, b) => (a.made < b.made ? 1 : a.made > b.made ? -1 : 0));
    assert.ok(files.length > 0, 'an answer file is there');
    answers.set(src, files[0].name.slice(0, -'.txt'.length));
  }
  return { src, answer: answers.get(src) };
}
async function fillForm({ name, id, comment, answer }) {
  await page.fill('#name', name);
  await page.fill('#userid', id);
  await page.fill('#comment', comment);
  await page.fill('#captcha', answer);
}

test('the list shows the bugs, newest first, and opens one', async () => {
  await page.goto(`${server.url}/`);
  const items = page.locator('#bugs > li');
  await items.first().waitFor();
  assert.equal(await items.count(), 3);
  assert.match(await items.nth(0).innerText(), /#3\s+Old captcha pictures pile up/);
  assert.match(await items.nth(0).innerText(), /fixed/);
  assert.match(await items.nth(1).innerText(), /#2\s+Caf\u00e9 menu shows the wrong price/);
  assert.match(await items.nth(1).innerText(), /Jos\u00e9/);
  assert.match(await items.nth(1).innerText(), /0 comments/);
  await items.nth(1).locator('a').click();
  await page.waitForURL(/\/vrel\/bugview\.html\?id=2$/);
  await page.locator('#bug').waitFor();
  assert.equal(await page.locator('#bug-title').innerText(), 'Caf\u00e9 menu shows the wrong price');
  assert.equal(await page.locator('#bug-details').innerText(),
      'Seen on the second page.\nNot on the first.');
  assert.equal(await page.locator('#comment-list > li').count(), 0);
});

test('a comment with the right answer is stored and shown', async () => {
  const { src, answer } = await captchaAnswer();
  await fillForm({
    name: 'Jos\u00e9', id: 'my secret id', comment: 'Still there in r\u00e9vision 2.\nSee the menu & <b>price</b>.',
    answer,
  });
  await page.click('#post');
  const comment = page.locator('#comment-list > li').first();
  await comment.waitFor();
  usedPictures.add(src);
  assert.equal(await comment.locator('.name').innerText(), 'Jos\u00e9');
  assert.equal(await comment.locator('.comment-text').innerText(),
      'Still there in r\u00e9vision 2.\nSee the menu & <b>price</b>.');
  assert.equal(await comment.locator('.comment-text br').count(), 1);
  assert.equal(await comment.locator('.comment-text b').count(), 0);
  assert.equal((await comment.locator('.mark').innerText()).length, 20);
  assert.match(await page.locator('#form-message').innerText(), /added/);
  assert.equal(await page.inputValue('#comment'), '');
  assert.equal(await page.inputValue('#name'), 'Jos\u00e9');
  assert.ok(!fs.existsSync(path.join(server.vrel, 'captchas', `${answer}.txt`)),
      'the answer is used up');
  const stored = bugFile(2);
  assert.ok(stored.includes('\nJos\u00e9\n'), 'the name is stored as ISO-8859-1');
  assert.ok(stored.endsWith('\nStill there in r\u00e9vision 2.\\nSee the menu &amp; ' +
      '&lt;b&gt;price&lt;/b&gt;.\n'), stored);
  assert.ok(!stored.includes('my secret id'), 'the user id is never stored');
});

test('a wrong answer shows the refusal and keeps the typed text', async () => {
  const { answer } = await captchaAnswer();
  const before = bugFile(2);
  await fillForm({ name: 'ana', id: 'another id', comment: 'This must not get lost.',
    answer: 'wrong words' });
  await page.click('#post');
  const message = page.locator('#form-message');
  await page.waitForFunction(() => /Captcha incorrect/.test(
      document.getElementById('form-message').textContent));
  assert.ok(await message.isVisible());
  assert.equal(await page.inputValue('#name'), 'ana');
  assert.equal(await page.inputValue('#userid'), 'another id');
  assert.equal(await page.inputValue('#comment'), 'This must not get lost.');
  assert.equal(await page.inputValue('#captcha'), 'wrong words');
  assert.equal(bugFile(2), before);
  assert.equal(await page.locator('#comment-list > li').count(), 1);
  assert.ok(fs.existsSync(path.join(server.vrel, 'captchas', `${answer}.txt`)),
      'a wrong answer leaves the captcha as it was');
});

test('a character outside ISO-8859-1 is pointed out and nothing is sent', async () => {
  const before = bugFile(2);
  const { answer } = await captchaAnswer();
  await fillForm({ name: 'ana', id: 'id', comment: 'It costs 5 \u20ac now.', answer });
  await page.click('#post');
  await page.waitForFunction(() => /\u20ac/.test(
      document.getElementById('form-message').textContent));
  assert.match(await page.locator('#form-message').innerText(), /ISO-8859-1/);
  assert.equal(await page.inputValue('#comment'), 'It costs 5 \u20ac now.');
  assert.equal(bugFile(2), before);
  assert.ok(fs.existsSync(path.join(server.vrel, 'captchas', `${answer}.txt`)),
      'the captcha is still unused');
});

test('the limits are counted as the text is sent and enforced', async () => {
  const before = bugFile(2);
  const { answer } = await captchaAnswer();
  await fillForm({ name: '&&&&&', id: 'id', comment: 'fine', answer });
  const shown = page.locator('.limit[data-for="name"]');
  assert.equal(await shown.innerText(), '15 / 14');
  assert.ok(await shown.evaluate((element) => element.classList.contains('over')));
  assert.equal(await page.locator('.limit[data-for="comment"]').innerText(), '4 / 2047');
  await page.click('#post');
  await page.waitForFunction(() => /at most 14 fit/.test(
      document.getElementById('form-message').textContent));
  assert.equal(await page.inputValue('#name'), '&&&&&');
  assert.equal(bugFile(2), before);
});

test('a comment holding a script element shows as text', async () => {
  const { src, answer } = await captchaAnswer();
  const attack = '<script>window.injected = 1; alert(1)</script><img src=x onerror="alert(2)">';
  await fillForm({ name: '<b>eve', id: 'eve', comment: attack, answer });
  await page.click('#post');
  const comment = page.locator('#comment-list > li').nth(1);
  await comment.waitFor();
  usedPictures.add(src);
  assert.equal(await comment.locator('.comment-text').innerText(), attack);
  assert.equal(await comment.locator('.name').innerText(), '<b>eve');
  assert.equal(await page.locator('#comment-list script, #comment-list img, #comment-list b')
      .count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  await page.reload();
  await page.locator('#comment-list > li').nth(1).waitFor();
  await captchaAnswer();
  await page.fill('#name', 'Jos\u00e9');
  await page.fill('#comment', 'A line\nand the next.');
  fs.mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  assert.deepEqual(problems, []);
});
