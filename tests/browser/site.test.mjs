// SPDX-License-Identifier: MIT
// The tracker in headless Chromium, served by lighttpd with the real convert: the list and its
// pages, a bug's page, comments posted with the captcha's answer (by mouse and by keyboard
// alone), refusals and the typed text they keep, markup and characters that must not get
// through, the audio captcha's player, the bug filing form, axe-core at WCAG 2.2 AA, the Nu HTML
// checker, and the pages at phone widths.
//
// Checks of a program that a build may lack (puzzlevoice, newticket, atomfeed, recentfeed's
// older pages) run against the real program when the site has it, and are reported as skipped,
// with the reason, when it does not. The page's side of them is checked either way, against
// answers that the test gives in the program's place.
//
// Settings from the environment (CTest sets them): VREL_SITE_ROOT (the site's folder, whose vrel/
// is the build's data directory), VREL_BUILD_DIR, VREL_SOURCE_DIR, VREL_SCREENSHOT (the picture
// to save; the ones at other widths go beside it), and optionally CHROMIUM (else chromium is
// looked up on PATH) and JAVA (else java).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { SiteServer, findProgram } from './server.mjs';

const require = createRequire(import.meta.url);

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

// The accessibility rules checked: WCAG 2.0, 2.1 and 2.2 at levels A and AA.
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// The example bugs' headers, given to vrelctl new on standard input as ISO-8859-1 bytes. The
// fourth stands for a bug that the moderators removed, whose status line says so.
const bugs = [
  ['Crash when the list is empty', 'open', 'ana', 'list', '2024-05-01', ''],
  ['Caf\u00e9 menu shows the wrong price', 'open', 'Jos\u00e9', 'menu', '2024-05-02',
    'Seen on the second page.\\nNot on the first.'],
  ['Old captcha pictures pile up', 'fixed', 'bob', 'captcha', '2024-05-03', ''],
  ['(removed)', 'removed', '', '', '', ''],
].map((lines) => Buffer.from(lines.join('\n') + '\n', 'latin1'));

// Two comment records put straight into bug 1, as notepost stores them: a mark holding every
// character that is stored as an entity, a backslash stored as &#92; before an n, and a record
// without a mark.
const storedComments = '\nann\nab&amp;c&lt;d&gt;e&quot;f&#39;gh1234567\n' +
    'Look in C:&#92;new&#92;temp\\nthen restart.\n' +
    '\nbob\n\nSame here.\n';

let browser;
let page;
const problems = [];
// Statuses that a test answers on purpose; Chromium logs each such answer as a console error.
let expectedStatuses = [];

function has(program) {
  return fs.existsSync(path.join(server.root, 'cgi-bin', program));
}

// Why the real puzzlevoice cannot speak the pictures of this site, or null when it can: it
// needs the program, and the tie of a picture to its words, which puzzlemint writes.
async function voiceMissing() {
  if (!has('puzzlevoice')) return 'the site has no cgi-bin/puzzlevoice';
  const answer = await page.request.get(`${server.url}/cgi-bin/puzzlemint`);
  const number = (await answer.text()).trim();
  if (!fs.existsSync(captchaFile(`${number}.words`))) {
    return 'this build\'s puzzlemint ties no words to its pictures, which puzzlevoice speaks';
  }
  return null;
}

function watch(target) {
  target.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  target.on('console', (message) => {
    if (message.type() !== 'error') return;
    const failed = /the server responded with a status of ([0-9]+)/.exec(message.text());
    if (failed && expectedStatuses.includes(Number(failed[1]))) return;
    problems.push(`console: ${message.text()}`);
  });
  target.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
}

async function newPage(viewport = { width: 900, height: 1000 }) {
  const opened = await browser.newPage({ viewport });
  watch(opened);
  return opened;
}

// Turns the per-address limits off where the data directory has settings: one browser on one
// address fetches more pictures than a visitor would. The limits have tests of their own.
function liftLimits() {
  const file = path.join(server.vrel, 'settings');
  if (!fs.existsSync(file)) return;
  const text = fs.readFileSync(file, 'latin1').replace(/^(limit\.[a-z_]+) *=.*$/gm, '$1 = off')
      .replace(/^captcha\.min_seconds *=.*$/m, 'captcha.min_seconds = 0');
  fs.writeFileSync(file, text, 'latin1');
}

before(async () => {
  await server.start(bugs);
  liftLimits();
  fs.appendFileSync(path.join(server.vrel, 'bugs', '1'), Buffer.from(storedComments, 'latin1'));
  const executablePath = process.env.CHROMIUM || findProgram('chromium') ||
      findProgram('chromium-browser');
  if (!executablePath) throw new Error('chromium is not installed');
  browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  page = await newPage();
});

after(async () => {
  if (browser) await browser.close();
  await server.stop();
});

// The bug file's bytes as ISO-8859-1 text.
function bugFile(id) {
  return fs.readFileSync(path.join(server.vrel, 'bugs', String(id)), 'latin1');
}

function captchaFile(name) {
  return path.join(server.vrel, 'captchas', name);
}

// Pictures whose captcha has been answered, and the answers of the pictures seen so far.
const usedPictures = new Set();
const answers = new Map();

// The answer of the picture just made: the words of its tie where puzzlemint writes one, else
// the name of the newest answer file, which the puzzlemint run that made the picture wrote.
function answerOf(number) {
  const tie = captchaFile(`${number}.words`);
  if (fs.existsSync(tie)) return fs.readFileSync(tie, 'latin1').split('\n')[0];
  const dir = path.join(server.vrel, 'captchas');
  const files = fs.readdirSync(dir, { encoding: 'latin1' })
      .filter((name) => name.endsWith('.txt'))
      .map((name) => ({ name, made: fs.statSync(path.join(dir, name), { bigint: true }).mtimeNs }))
      .sort((a, b) => (a.made < b.made ? 1 : a.made > b.made ? -1 : 0));
  assert.ok(files.length > 0, 'an answer file is there');
  return files[0].name.slice(0, -'.txt'.length);
}

// Waits for a captcha picture on `on` that has not been answered yet (the first focus in the
// form asks for one) and returns its number and answer.
async function captchaAnswer(on = page) {
  // The form is shown once the bug is read; a focus before that reaches no field.
  await on.locator('.captcha-answer').waitFor({ state: 'visible', timeout: 30000 });
  await on.focus('.captcha-answer');
  return pictureShown(on);
}

// Waits for a captcha picture on `on` that has not been answered yet, without touching the page,
// and returns its number and answer.
async function pictureShown(on = page) {
  await on.waitForFunction((used) => {
    const img = document.querySelector('.captcha-slot img');
    return img !== null && img.complete && img.naturalWidth > 0 &&
        !used.includes(img.getAttribute('src'));
  }, [...usedPictures], { timeout: 30000 });
  const src = await on.locator('.captcha-slot img').getAttribute('src');
  const number = /^captchas\/([0-9]+)\.png$/.exec(src)[1];
  if (!answers.has(number)) answers.set(number, answerOf(number));
  return { src, number, answer: answers.get(number) };
}

async function fillForm({ name, id, comment, answer }) {
  await page.fill('#name', name);
  await page.fill('#userid', id);
  await page.fill('#comment', comment);
  await page.fill('#captcha', answer);
}

// The bodies that the page posts to a program, in order.
function postsTo(program, on = page) {
  const bodies = [];
  on.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith(`/cgi-bin/${program}`)) {
      bodies.push(request.postData());
    }
  });
  return bodies;
}

// Returns a form's message and the advice that it names (aria-describedby) as one line.
function saidIn(element) {
  const message = document.getElementById(element);
  const advice = document.getElementById(message.getAttribute('aria-describedby') ?? '');
  return [message.textContent, advice?.textContent ?? ''].join(' ').trim();
}

// Waits until a form's message with its advice matches pattern; returns that line.
async function messageSays(pattern, id = 'form-message', on = page) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const said = await on.evaluate(saidIn, id);
    if (pattern.test(said)) return said;
    assert.ok(Date.now() < deadline, `#${id} says "${said}", not ${pattern}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Returns a form's message alone, and the id of the element that has the focus.
async function voiceAndFocus(id = 'form-message', on = page) {
  return on.evaluate((element) => [document.getElementById(element).textContent,
    document.activeElement?.id ?? ''], id);
}

// Runs axe-core in the page and returns its violations of the WCAG rules, each as a line.
async function accessibilityViolations(on = page) {
  const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  // Evaluated through the debugging protocol: the site's Content-Security-Policy refuses any
  // script that the page itself did not load.
  await on.evaluate(source);
  const violations = await on.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
    return result.violations.map((v) =>
      `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, WCAG_TAGS);
  return violations;
}

// Returns the errors that the Nu HTML checker finds in an HTML text, each as a line.
function htmlErrors(text, name) {
  // The package's script would fetch a Java runtime of its own; the jar runs on the system's.
  const jar = path.join(path.dirname(require.resolve('vnu-jar')), 'build/dist/vnu.jar');
  const file = path.join(server.root, `${name}.checked.html`);
  fs.writeFileSync(file, text);
  let printed;
  try {
    printed = execFileSync(process.env.JAVA || 'java',
        ['-jar', jar, '--errors-only', '--exit-zero-always', '--stdout', '--format', 'json',
          file],
        { encoding: 'utf8', timeout: 120000, stdio: ['ignore', 'pipe', 'pipe'] });
  } finally {
    fs.rmSync(file, { force: true });
  }
  const report = JSON.parse(printed);
  return report.messages.map((m) => `${m.type} line ${m.lastLine}: ${m.message}`);
}

// A second of silence as a WAV file: the stand-in answer of puzzlevoice for the page's side of
// the player.
function silence() {
  const rate = 8000;
  const data = Buffer.alloc(rate * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

async function standInVoice(on = page) {
  await on.route(/\/cgi-bin\/puzzlevoice\?/, (route) => route.fulfill({
    status: 200, contentType: 'audio/wav', headers: { 'Cache-Control': 'no-store' },
    body: silence(),
  }));
}

// Waits until the page's player has read the length of its sound; returns { src, duration }.
async function playerLoaded(on = page) {
  await on.waitForFunction(() => {
    const audio = document.querySelector('.captcha-audio audio');
    return audio !== null && (audio.readyState >= 1 || audio.error !== null);
  }, null, { timeout: 30000 });
  return on.evaluate(() => {
    const audio = document.querySelector('.captcha-audio audio');
    return { src: audio.getAttribute('src'), duration: audio.duration, error: audio.error?.code };
  });
}

test('the list shows the bugs newest first, a removed one as removed, and links the feed',
    async () => {
  await page.goto(`${server.url}/`);
  const items = page.locator('#bugs > li');
  await items.first().waitFor();
  assert.equal(await items.count(), 4);
  assert.match(await items.nth(0).innerText(), /#4\s+This bug has been removed\./);
  assert.equal(await items.nth(0).locator('a').count(), 0);
  assert.match(await items.nth(1).innerText(), /#3\s+Old captcha pictures pile up/);
  assert.match(await items.nth(1).innerText(), /fixed/);
  assert.match(await items.nth(2).innerText(), /#2\s+Caf\u00e9 menu shows the wrong price/);
  assert.match(await items.nth(2).innerText(), /Jos\u00e9/);
  assert.match(await items.nth(2).innerText(), /0 comments/);
  assert.match(await items.nth(3).innerText(), /2 comments/);
  assert.ok(await page.locator('#pages').isHidden(), 'one page of bugs has no older or newer');
  const feed = page.locator('head link[rel="alternate"][type="application/atom+xml"]');
  assert.equal(await feed.count(), 1);
  assert.equal(await feed.evaluate((link) => link.href), `${server.url}/cgi-bin/atomfeed`);
  assert.deepEqual(await accessibilityViolations(), []);
  await items.nth(2).locator('a').click();
  await page.waitForURL(/\/vrel\/bugview\.html\?id=2$/);
  await page.locator('#bug').waitFor();
  assert.equal(await page.locator('#bug-title').innerText(), 'Caf\u00e9 menu shows the wrong price');
  assert.equal(await page.locator('#bug-details').innerText(),
      'Seen on the second page.\nNot on the first.');
  assert.equal(await page.locator('#comment-list > li').count(), 0);
  assert.equal(await page.locator('head link[type="application/atom+xml"]')
      .evaluate((link) => link.href), `${server.url}/cgi-bin/atomfeed?id=2`);
});

// Returns the ids that the list shows, in order.
async function shownIds(on = page) {
  return on.locator('#bugs > li .bug-id').allInnerTexts();
}

test('a search and a filter find their bugs, and their addresses can be shared', async () => {
  // A page of its own: the next tests go on from the bug page that the first one left open.
  const other = await newPage();
  await other.goto(`${server.url}/vrel/`);
  await other.locator('#bugs > li').first().waitFor();
  // Letter case and accents as typed in another case: the search folds both sides.
  await other.fill('#search-q', 'CAF\u00c9 WRONG');
  await other.press('#search-q', 'Enter');
  await other.waitForURL(/\/vrel\/index\.html\?q=CAF%C3%89\+WRONG&status=&component=$/);
  await other.waitForFunction(() => document.getElementById('status').hidden);
  assert.deepEqual(await shownIds(other), ['#2']);
  // The search index counts the matches.
  assert.equal(await other.locator('#list-heading').innerText(), 'Search results: 1 bug matches');
  assert.equal(await other.inputValue('#search-q'), 'CAF\u00c9 WRONG');
  assert.deepEqual(await accessibilityViolations(other), []);

  // A filter alone, from a shared address: the status exactly, never the removed bug.
  const shared = await newPage();
  await shared.goto(`${server.url}/vrel/index.html?status=open`);
  await shared.locator('#bugs > li').first().waitFor();
  assert.deepEqual(await shownIds(shared), ['#2', '#1']);
  assert.equal(await shared.inputValue('#search-status'), 'open');
  await shared.goto(`${server.url}/vrel/index.html?q=the&status=open&component=list`);
  await shared.locator('#bugs > li').first().waitFor();
  assert.deepEqual(await shownIds(shared), ['#1']);
  // Names and the status are not searched; what matches nothing says so.
  await shared.goto(`${server.url}/vrel/index.html?q=Jos%C3%A9`);
  assert.equal(await messageSays(/No bug matches/, 'status', shared),
      'No bug matches this search.');
  assert.ok(await shared.locator('#bugs').isHidden());
  await shared.close();
  await other.close();
});

test('stored entities turn back in names, marks and comments; an empty mark says so',
    async () => {
  const other = await newPage();
  await other.goto(`${server.url}/vrel/bugview.html?id=1`);
  const comments = other.locator('#comment-list > li');
  await comments.first().waitFor();
  assert.equal(await comments.count(), 2);
  assert.equal(await comments.nth(0).locator('.mark').innerText(), 'ab&c<d>e"f\'gh1234567');
  // A screen reader says "mark" and finds the characters in the description, to spell them.
  const chip = comments.nth(0).getByRole('img', { name: 'mark', exact: true });
  assert.equal(await chip.getAttribute('title'),
      'The commenter\'s mark, made from their user id: ab&c<d>e"f\'gh1234567');
  assert.equal(await comments.nth(0).locator('.comment-text').innerText(),
      'Look in C:\\new\\temp\nthen restart.');
  assert.equal(await comments.nth(0).locator('.comment-text br').count(), 1);
  assert.equal(await comments.nth(1).locator('.mark').innerText(), '(no mark)');
  assert.deepEqual(await accessibilityViolations(other), []);
  await other.close();
});

test('a removed bug shows no comment form', async () => {
  const other = await newPage();
  await other.goto(`${server.url}/vrel/bugview.html?id=4`);
  await other.locator('#bug-removed').waitFor();
  assert.ok(await other.locator('#comment-form').isHidden());
  await other.close();
});

test('a comment with the right answer is stored and shown, the picture sent after the bug id',
    async () => {
  const bodies = postsTo('notepost');
  const { src, number, answer } = await captchaAnswer();
  await fillForm({
    name: 'Jos\u00e9', id: 'my secret id', comment: 'Still there in r\u00e9vision 2.\nSee the menu & <b>price</b>.',
    answer,
  });
  await page.click('#post');
  const comment = page.locator('#comment-list > li').first();
  await comment.waitFor();
  usedPictures.add(src);
  assert.equal(bodies.length, 1);
  assert.match(bodies[0], new RegExp('^name=Jos%E9&id=my\\+secret\\+id&comment=[^&]*&captcha=' +
      `${answer.replace(' ', '\\+')}&bugid=2&picture=${number}$`));
  assert.equal(await comment.locator('.name').innerText(), 'Jos\u00e9');
  assert.equal(await comment.locator('.comment-text').innerText(),
      'Still there in r\u00e9vision 2.\nSee the menu & <b>price</b>.');
  assert.equal(await comment.locator('.comment-text br').count(), 1);
  assert.equal(await comment.locator('.comment-text b').count(), 0);
  assert.equal((await comment.locator('.mark').innerText()).length, 20);
  // The script draws the mark's shape as bugpage does: the page made on the server shows the same.
  const drawn = await comment.locator('.mark-shape').evaluate((svg) => svg.outerHTML);
  assert.match(drawn, /^<svg class="mark-shape" [^>]*aria-hidden="true"><path fill="hsl\(/);
  const made = await newPage();
  await made.goto(`${server.url}/vrel/bugview.html?id=2`);
  assert.equal(await made.locator('#comment-list > li', { hasText: 'Still there in r\u00e9vision 2.' })
      .locator('.mark-shape').evaluate((svg) => svg.outerHTML), drawn);
  await made.close();
  assert.equal(await messageSays(/added/), 'Your comment has been added.');
  // From the button the focus goes to what was said, not to the page's body.
  assert.equal((await voiceAndFocus())[1], 'form-message');
  assert.equal(await page.inputValue('#comment'), '');
  assert.equal(await page.inputValue('#name'), 'Jos\u00e9');
  assert.ok(!fs.existsSync(captchaFile(`${answer}.txt`)), 'the answer is used up');
  const stored = bugFile(2);
  assert.ok(stored.includes('\nJos\u00e9\n'), 'the name is stored as ISO-8859-1');
  assert.ok(stored.endsWith('\nStill there in r\u00e9vision 2.\\nSee the menu &amp; ' +
      '&lt;b&gt;price&lt;/b&gt;.\n'), stored);
  assert.ok(!stored.includes('my secret id'), 'the user id is never stored');
  // The used picture gives way to a new one.
  const next = await captchaAnswer();
  assert.notEqual(next.number, number);
});

test('a comment shows when it was stored in the visitor\'s time zone, older ones no date, and ' +
    'the list each bug\'s last activity', async () => {
  // Already the next day in Tokyo from 15:00 UTC on.
  const zone = 'Asia/Tokyo';
  const visitor = await browser.newPage({ viewport: { width: 900, height: 1000 }, timezoneId: zone,
    locale: 'en-GB' });
  watch(visitor);
  // The comment that the test before posted to bug 2.
  await visitor.goto(`${server.url}/vrel/bugview.html?id=2`);
  const when = visitor.locator('#comment-list > li').first().locator('.comment-head time');
  await when.waitFor();
  const stored = await when.getAttribute('datetime');
  assert.match(stored, /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/);
  assert.ok(Math.abs(Date.parse(stored) - Date.now()) < 10 * 60 * 1000, stored);
  const words = (time, options) => visitor.evaluate(
      ([t, o]) => new Date(t).toLocaleString(undefined, o), [time, options]);
  const local = await words(stored, { dateStyle: 'medium', timeStyle: 'short', timeZone: zone });
  assert.equal(await when.innerText(), local);
  // The filing date is a day without a time: the UTC day, said to be one.
  const day = await words('2024-05-02T00:00:00Z', { dateStyle: 'medium', timeZone: 'UTC' });
  assert.equal(await visitor.locator('#bug-summary time').innerText(), `${day} UTC`);
  assert.equal(await visitor.locator('#bug-summary time').getAttribute('datetime'), '2024-05-02');
  assert.deepEqual(await accessibilityViolations(visitor), []);
  // Bug 1's comments were stored before bugs had dates.
  await visitor.goto(`${server.url}/vrel/bugview.html?id=1`);
  await visitor.locator('#comment-list > li').first().waitFor();
  assert.equal(await visitor.locator('#comment-list > li').count(), 2);
  assert.equal(await visitor.locator('#comment-list time').count(), 0);

  await visitor.goto(`${server.url}/`);
  const items = visitor.locator('#bugs > li');
  const commented = items.nth(2).locator('.activity time');
  await commented.waitFor();
  assert.equal(await commented.getAttribute('datetime'), stored);
  assert.equal(await items.nth(2).locator('.activity').innerText(), `Last activity: ${local}`);
  // A bug without comments: its filing, in the one format of the list's dates, twice.
  const filedDay = `${await words('2024-05-03T00:00:00Z',
      { dateStyle: 'medium', timeZone: 'UTC' })} UTC`;
  const filed = items.nth(1).locator('.activity time');
  assert.equal(await filed.getAttribute('datetime'), '2024-05-03');
  assert.equal(await filed.innerText(), filedDay);
  assert.deepEqual(await items.nth(1).locator('time').allInnerTexts(), [filedDay, filedDay]);
  // A date is never broken across lines.
  assert.deepEqual(await visitor.locator('time').evaluateAll((all) =>
    [...new Set(all.map((t) => getComputedStyle(t).whiteSpace))]), ['nowrap']);
  // Bug 1's newest comment is older than the dates: its last activity is not known.
  assert.equal(await items.nth(3).locator('.activity').count(), 0);
  assert.equal(await items.nth(0).locator('.activity').count(), 0);
  assert.deepEqual(await accessibilityViolations(visitor), []);
  await visitor.close();
});

test('the hidden field stays out of sight and reach; a post that fills it waits, text cleared',
    async () => {
  const trap = page.locator('#comment-form .trap');
  assert.equal(await trap.getAttribute('aria-hidden'), 'true');
  const input = trap.locator('input');
  assert.equal(await input.getAttribute('tabindex'), '-1');
  assert.equal(await input.getAttribute('autocomplete'), 'off');
  const box = await trap.boundingBox();
  assert.ok(box === null || box.x + box.width <= 0, JSON.stringify(box));
  const bodies = postsTo('notepost');
  const before = bugFile(2);
  const { src, answer } = await captchaAnswer();
  await fillForm({ name: 'Bot', id: 'b', comment: 'Buy now', answer });
  await input.fill('http://spam.example/', { force: true });
  await page.click('#post');
  await page.waitForFunction(() => /waits for a moderator/.test(
      document.getElementById('form-message').textContent));
  usedPictures.add(src);
  await input.fill('', { force: true });
  assert.ok(bodies[0].endsWith('&subject=http%3A%2F%2Fspam.example%2F'), bodies[0]);
  assert.equal(await page.inputValue('#comment'), '');
  assert.equal(bugFile(2), before, 'nothing is shown');
  const held = fs.readdirSync(path.join(server.vrel, 'held'));
  assert.equal(held.length, 1);
  const kept = fs.readFileSync(path.join(server.vrel, 'held', held[0]), 'latin1');
  assert.ok(kept.startsWith('vrel held 1\nkind comment\nbug 2\n'), kept);
  assert.ok(kept.endsWith('\nBuy now\n'), kept);
});

test('a wrong answer is announced, keeps the typed text and brings a new picture', async () => {
  const { src, number, answer } = await captchaAnswer();
  const tied = fs.existsSync(captchaFile(`${number}.words`));
  const before = bugFile(2);
  await fillForm({ name: 'ana', id: 'another id', comment: 'This must not get lost.',
    answer: 'wrong words' });
  expectedStatuses = [400];
  let refusal;
  try {
    const answered = page.waitForResponse((r) => r.url().endsWith('/cgi-bin/notepost'));
    await page.click('#post');
    refusal = await (await answered).body();
    // Other words than the picture's, or no picture left to judge them by.
    await messageSays(tied ? /words did not match the picture\. Look closely/ : /had expired/);
  } finally {
    expectedStatuses = [];
  }
  usedPictures.add(src);
  // The program's words, once, in the form's one live region, which has the focus.
  assert.deepEqual(await voiceAndFocus(),
      [refusal.toString('latin1').replace(/^<p>/, ''), 'form-message']);
  assert.equal(await page.locator('#form-message').getAttribute('role'), 'alert');
  assert.equal(await page.locator('#comment-form :is([role="status"], [role="alert"], ' +
      '[aria-live])').count(), 1, 'one region in the form');
  assert.equal(await page.inputValue('#name'), 'ana');
  assert.equal(await page.inputValue('#userid'), 'another id');
  assert.equal(await page.inputValue('#comment'), 'This must not get lost.');
  assert.equal(bugFile(2), before);
  assert.equal(await page.locator('#comment-list > li').count(), 1);
  const next = await captchaAnswer();
  assert.notEqual(next.number, number);
  assert.equal(await page.inputValue('#captcha'), '', 'the old answer goes with its picture');
  assert.equal(await page.locator('#captcha-status').getAttribute('role'), null);
  if (tied) {
    assert.ok(!fs.existsSync(captchaFile(`${number}.words`)), 'a wrong answer uses it up');
  } else {
    assert.ok(fs.existsSync(captchaFile(`${answer}.txt`)), 'without a tie the file stays');
  }
  assert.deepEqual(await accessibilityViolations(), []);
});

test('a bug\'s fields are labelled, its status a badge that says it, the feed linked', async () => {
  const other = await newPage();
  await other.goto(`${server.url}/vrel/bugview.html?id=3`);
  await other.locator('#bug').waitFor();
  // The filing day in the visitor's words, said to be UTC's.
  const filedWords = await other.evaluate(() => new Date('2024-05-03T00:00:00Z')
      .toLocaleDateString(undefined, { dateStyle: 'medium', timeZone: 'UTC' }) + ' UTC');
  const fields = await other.locator('#bug-summary .summary-item').evaluateAll((all) =>
    all.map((item) => [item.querySelector('dt').textContent, item.querySelector('dd').textContent]));
  assert.deepEqual(fields, [['Status', 'fixed'], ['Reporter', 'bob'], ['Component', 'captcha'],
    ['Filed', filedWords]]);
  assert.equal(await other.locator('#bug-summary .badge').getAttribute('class'), 'badge tone-done');
  const feed = other.getByRole('link', { name: 'Follow (Atom feed)' });
  assert.equal(await feed.getAttribute('href'), 'bugview.html?follow=3');
  assert.ok(await feed.isVisible());
  assert.deepEqual(await accessibilityViolations(other), []);
  // The follow page says what the feed is and gives its whole address, read-only, to copy.
  await feed.click();
  await other.waitForURL(/\/vrel\/bugview\.html\?follow=3$/);
  assert.equal(await other.locator('main > h1').innerText(), 'Follow bug #3: Old captcha pictures pile up');
  const address = other.getByLabel('The feed\'s address');
  assert.match(await address.inputValue(), /^https?:\/\/[^/]+\/cgi-bin\/atomfeed\?id=3$/);
  assert.equal(await address.getAttribute('readonly'), '');
  assert.match(await other.locator('main').innerText(), /a feed reader, such as the one in your mail/);
  assert.deepEqual(await accessibilityViolations(other), []);
  await other.getByRole('link', { name: 'Back to bug #3' }).click();
  await other.locator('#bug').waitFor();
  await other.goto(`${server.url}/vrel/`);
  await other.locator('#bugs > li').first().waitFor();
  assert.ok(await other.getByRole('link', { name: 'Follow (Atom feed)' }).isVisible());
  assert.equal(await other.getByRole('link', { name: 'Follow (Atom feed)' }).getAttribute('href'),
      'bugview.html?follow=site');
  const file = other.getByRole('link', { name: 'File a bug' });
  assert.ok(await file.isVisible());
  assert.equal(await file.getAttribute('href'), '#file-bug');
  const fixed = other.locator('#bugs > li').nth(1);
  assert.match(await fixed.innerText(), new RegExp(`fixed Reporter: bob Component: captcha Filed: ${filedWords}`));
  await other.close();
});

test('a bug that is not there is told in a sentence', async () => {
  // bugpage answers it with 404, which Chromium logs.
  expectedStatuses = [404];
  try {
    const other = await newPage();
    await other.goto(`${server.url}/vrel/bugview.html?id=999`);
    await other.waitForFunction(() => /no bug #999 in this tracker/.test(
        document.getElementById('status').textContent));
    assert.ok(await other.locator('#bug').isHidden());
    assert.equal(await other.locator('main > h1').innerText(), 'No bug #999');
    await other.close();
  } finally {
    expectedStatuses = [];
  }
});

// Asserts that every field of a form names its hint and its counter, and that both are there.
async function assertDescribed(on, form) {
  const described = await on.$$eval(
      `${form} :is(input, textarea):not([aria-hidden="true"] *)`,
      (inputs) => inputs.map((input) => [input.id, (input.getAttribute('aria-describedby') ?? '')
          .split(' ').map((id) => document.getElementById(id) !== null)]));
  assert.ok(described.length >= 4, form);
  for (const [id, found] of described) {
    assert.ok(found.length >= 2 && found.every(Boolean), `${form} #${id}: ${found}`);
  }
}

test('limits are told in letters typed, nothing is cut, and the counters are tied to fields',
    async () => {
  const bodies = postsTo('notepost');
  const before = bugFile(2);
  const { answer } = await captchaAnswer();
  const long = 'x'.repeat(2100);
  await fillForm({ name: 'Jos\u00e9 M\u00fcller', id: 'id', comment: long, answer });
  assert.equal(await page.inputValue('#comment'), long, 'no maxlength cuts a pasted text');
  const cases = [
    ['#name-count', '15 of 14', true],
    ['#comment-count', '2100 of 2047', true],
    ['#userid-count', '2 of 19', false],
  ];
  for (const [counter, text, over] of cases) {
    assert.equal(await page.locator(counter).innerText(), text, counter);
    assert.equal(await page.locator(counter).evaluate((e) => e.classList.contains('over')), over);
  }
  await page.click('#post');
  assert.match(await messageSays(/too long/),
      /name is too long: it has 11 characters that count as 15 \(accented letters.*count as three.*\)/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
  await page.fill('#name', 'Jos\u00e9');
  await page.click('#post');
  assert.match(await messageSays(/comment is too long/), /2100 characters.*at most 2047/);
  assert.equal(await page.inputValue('#comment'), long);
  assert.equal(bugFile(2), before);
  assert.deepEqual(bodies, []);
  await assertDescribed(page, '#comment-form');
  assert.match(await page.locator('#userid-hint').innerText(), /Make up any id/);
  assert.match(await page.locator('label[for="userid"]').innerText(), /optional/);
});

test('a limit, a ban and a full store are told in plain words, keeping text and picture',
    async () => {
  const cases = [
    { status: 429, headers: { 'Retry-After': '240' },
      body: '<p>Too many requests, try again later!', said: /Please wait 4 minutes/ },
    { status: 429, headers: { 'Retry-After': '3599' },
      body: '<p>Too many requests, try again later!', said: /Please wait 1 hour and/ },
    { status: 403, headers: {}, body: '<p>Not allowed!', said: /Not allowed/ },
    { status: 503, headers: { 'Retry-After': '60' },
      body: '<p>Too busy, try again later!', said: /too busy.*1 minute/ },
  ];
  expectedStatuses = [429, 403, 503];
  try {
    const { number, answer } = await captchaAnswer();
    await fillForm({ name: 'ana', id: 'id', comment: 'Kept through every refusal.', answer });
    for (const { status, headers, body, said } of cases) {
      await page.route(/\/cgi-bin\/notepost$/, (route) => route.fulfill({
        status, headers: { 'Content-Type': 'text/html;charset=iso-8859-1', ...headers }, body,
      }));
      await page.click('#post');
      assert.match(await messageSays(said), /Your text is kept/, String(status));
      // The guard's own words in the region, the wait beside them; the focus left the button.
      assert.deepEqual(await voiceAndFocus(), [body.slice('<p>'.length), 'form-message']);
      await page.unroute(/\/cgi-bin\/notepost$/);
      assert.equal(await page.inputValue('#comment'), 'Kept through every refusal.');
      assert.equal(await page.inputValue('#captcha'), answer, 'refused before the picture');
      const shown = await page.locator('.captcha-slot img').getAttribute('src');
      assert.equal(shown, `captchas/${number}.png`);
    }
    // puzzlemint's own limit is said in the same region, and Post says it again rather than
    // that the picture is only late.
    await page.route(/\/cgi-bin\/puzzlemint$/, (route) => route.fulfill({
      status: 429, headers: { 'Retry-After': '90' }, body: '<p>Too many requests, try again later!',
    }));
    await page.click('#captcha-new');
    const lockedOut = 'Too many requests, try again later! Please wait 2 minutes and ask for a ' +
        'new picture.';
    assert.equal(await messageSays(/wait 2 minutes/), lockedOut);
    assert.equal(await page.locator('#captcha-status').textContent(), 'No picture is shown.');
    await page.fill('#captcha', 'any words');
    await page.click('#post');
    await page.waitForFunction(() => document.activeElement?.id === 'form-message');
    assert.equal(await messageSays(/wait 2 minutes/), lockedOut);
    assert.deepEqual(await accessibilityViolations(), []);
    await page.unroute(/\/cgi-bin\/puzzlemint$/);
    await page.click('#captcha-new');
    await captchaAnswer();
  } finally {
    expectedStatuses = [];
  }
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
});

test('a typed backslash comes back as typed', async (t) => {
  const { src, answer } = await captchaAnswer();
  const typed = 'Open C:\\new\\temp and \\\\server.';
  await fillForm({ name: 'ana', id: 'id', comment: typed, answer });
  await page.click('#post');
  await page.locator('#comment-list > li').nth(2).waitFor();
  usedPictures.add(src);
  if (!bugFile(2).includes('&#92;')) {
    t.skip('this build\'s notepost stores a backslash as it came, which reads back as a ' +
        'line break before an n');
    return;
  }
  assert.equal(await page.locator('#comment-list > li').nth(2).locator('.comment-text')
      .innerText(), typed);
});

test('the picture says what it is, and "Listen to the words" plays them', async () => {
  const other = await newPage();
  await standInVoice(other);
  await other.goto(`${server.url}/vrel/bugview.html?id=3`);
  const { number } = await captchaAnswer(other);
  const alt = await other.locator('.captcha-slot img').getAttribute('alt');
  assert.match(alt, /picture of two .*words/);
  assert.match(alt, /Listen to the words/);
  assert.match(await other.locator('#captcha-hint').innerText(), /Listen to the words.*hear/);
  await other.click('#captcha-listen');
  const player = await playerLoaded(other);
  assert.equal(player.src, `../cgi-bin/puzzlevoice?n=${number}`);
  assert.equal(player.error, undefined);
  assert.ok(player.duration > 0.9, String(player.duration));
  assert.deepEqual(await accessibilityViolations(other), []);
  // A new picture takes its words' player with it; a refused sound says so.
  await other.unroute(/\/cgi-bin\/puzzlevoice\?/);
  await other.route(/\/cgi-bin\/puzzlevoice\?/, (route) => route.fulfill({
    status: 404, contentType: 'text/html;charset=iso-8859-1', body: '<p>No such picture!',
  }));
  await other.click('#captcha-new');
  await other.waitForFunction(() => document.querySelector('.captcha-audio audio') === null);
  expectedStatuses = [404];
  try {
    await captchaAnswer(other);
    await other.click('#captcha-listen');
    assert.match(await messageSays(/could not be played/, 'form-message', other),
        /Ask for a new picture/);
  } finally {
    expectedStatuses = [];
  }
  await other.close();
});

test('puzzlevoice\'s sound plays in the page', async (t) => {
  const missing = await voiceMissing();
  if (missing !== null) {
    t.skip(missing);
    return;
  }
  const other = await newPage();
  await other.goto(`${server.url}/vrel/bugview.html?id=3`);
  const { number, answer } = await captchaAnswer(other);
  const served = [];
  other.on('response', async (response) => {
    if (response.url().includes('/cgi-bin/puzzlevoice?')) served.push(response);
  });
  await other.click('#captcha-listen');
  const player = await playerLoaded(other);
  assert.equal(player.error, undefined, 'Chromium plays it');
  assert.ok(player.duration > 0.5 && player.duration < 30, String(player.duration));
  assert.ok(served.length > 0);
  assert.match(served[0].headers()['content-type'], /^audio\/(wav|x-wav|wave)/);
  const sound = fs.readFileSync(captchaFile(`${number}.wav`));
  for (const word of answer.split(' ')) {
    assert.ok(!sound.includes(Buffer.from(word, 'latin1')), 'the sound holds no word as text');
  }
  await other.close();
});

test('a comment is posted with the keyboard alone, using the spoken words', async (t) => {
  const other = await newPage();
  const missing = await voiceMissing();
  if (missing !== null) {
    t.diagnostic(`${missing}: a second of silence stands in for it`);
    await standInVoice(other);
  }
  const before = bugFile(3);
  await other.goto(`${server.url}/vrel/bugview.html?id=3`);
  await other.locator('#comment-form').waitFor();
  // Tabs forward until the element of that id has the focus.
  const tabTo = async (id) => {
    for (let presses = 0; presses < 60; presses += 1) {
      if (await other.evaluate((want) => document.activeElement?.id === want, id)) return;
      await other.keyboard.press('Tab');
    }
    assert.fail(`Tab never reached #${id}`);
  };
  await tabTo('name');
  await other.keyboard.type('Kay');
  await tabTo('userid');
  await other.keyboard.type('kay-id');
  await tabTo('comment');
  await other.keyboard.type('Typed without a mouse.');
  // The first focus in the form asked for a picture; its words are the ones spoken, which the
  // test reads from the data directory.
  const { src, number } = await pictureShown(other);
  await tabTo('captcha-listen');
  await other.keyboard.press('Enter');
  const player = await playerLoaded(other);
  assert.equal(player.error, undefined);
  assert.equal(player.src, `../cgi-bin/puzzlevoice?n=${number}`);
  await tabTo('captcha');
  await other.keyboard.type(answers.get(number));
  await other.keyboard.press('Enter');
  await other.locator('#comment-list > li').first().waitFor();
  usedPictures.add(src);
  assert.equal(await other.locator('#comment-list .comment-text').innerText(),
      'Typed without a mouse.');
  assert.ok(bugFile(3).length > before.length);
  await other.close();
});

test('the bug form checks its fields and shows every refusal beside it, text kept',
    async () => {
  const other = await newPage();
  const bodies = postsTo('newticket', other);
  await other.goto(`${server.url}/vrel/`);
  await other.locator('#bug-form').waitFor();
  await assertDescribed(other, '#bug-form');
  await other.click('#file');
  assert.match(await messageSays(/title is empty/, 'bug-message', other), /nothing has been sent/);
  assert.deepEqual(bodies, []);
  const typed = { title: 'Caf\u00e9 list is slow', component: 'list', reporter: 'Jos\u00e9',
    details: 'Open the list.\nWait.' };
  for (const [id, value] of Object.entries(typed)) await other.fill(`#${id}`, value);
  await other.fill('#component', 'c'.repeat(61));
  await other.click('#file');
  assert.match(await messageSays(/component is too long/, 'bug-message', other), /at most 60/);
  await other.fill('#component', typed.component);
  assert.equal(await other.locator('#details-count').innerText(), '22 of 4000');
  // The program's refusals, answered here in its place with its statuses: each one brings a new
  // picture but the limit's, which comes before the picture is looked at.
  const html = 'text/html;charset=iso-8859-1';
  const refusals = [
    { status: 400, body: '<p>Captcha incorrect', said: /Captcha incorrect/ },
    { status: 400, body: '<p>Captcha words did not match the picture!',
      said: /did not match the picture\. Look closely at the new picture/ },
    { status: 400, body: '<p>Captcha expired: the picture is too old!',
      said: /had expired.*without a long pause/ },
    { status: 400, body: '<p>Captcha used already: each picture takes one answer!',
      said: /answered already.*each takes one answer/ },
    { status: 400, body: '<p>Title too long!', said: /Title too long!/ },
    { status: 400, body: '<p>Details too long!', said: /Details too long!/ },
    { status: 413, body: '<p>Request too large!', said: /Request too large!/ },
    { status: 500, body: '<p>Unable to save bug!', said: /Unable to save bug!/ },
    { status: 503, headers: { 'Retry-After': '60' }, body: '<p>Unable to save bug!',
      said: /too busy.*1 minute/ },
    { status: 404, body: '<p>Unable to find bug!', said: /HTTP 404.*Unable to find bug!/ },
    { status: 429, headers: { 'Retry-After': '7200' },
      body: '<p>Too many requests, try again later!', said: /wait 2 hours/, keeps: true },
  ];
  expectedStatuses = [400, 404, 413, 429, 500, 503];
  try {
    for (const { status, headers, body, said, keeps } of refusals) {
      const { number, answer } = await captchaAnswer(other);
      await other.fill('#captcha', answer);
      await other.route(/\/cgi-bin\/newticket$/, (route) => route.fulfill(
          { status, headers: { 'Content-Type': html, ...headers }, body }));
      await other.click('#file');
      assert.match(await messageSays(said, 'bug-message', other), /Your text is kept/);
      await other.unroute(/\/cgi-bin\/newticket$/);
      for (const [id, value] of Object.entries(typed)) {
        assert.equal(await other.inputValue(`#${id}`), value, `${id} after ${body}`);
      }
      if (keeps) {
        assert.equal(await other.inputValue('#captcha'), answer);
      } else {
        const next = await captchaAnswer(other);
        assert.notEqual(next.number, number, `a new picture after ${status} ${body}`);
      }
    }
  } finally {
    expectedStatuses = [];
  }
  assert.equal(bodies.length, refusals.length);
  const last = bodies[bodies.length - 1];
  assert.match(last, /^title=Caf%E9\+list\+is\+slow&component=list&reporter=Jos%E9&details=Open\+the\+list\.%0AWait\.&captcha=[a-z+]+&picture=[0-9]+$/);
  // Filed: the redirect to the new bug's page is followed there.
  await other.route(/\/cgi-bin\/newticket$/, (route) => route.fulfill({
    status: 303, headers: { Location: '../vrel/bugview.html?id=1' }, body: '',
  }));
  const { answer } = await captchaAnswer(other);
  await other.fill('#captcha', answer);
  await other.click('#file');
  await other.waitForURL(/\/vrel\/bugview\.html\?id=1$/);
  await other.close();
});

test('a bug filed through newticket opens on its own page', async (t) => {
  if (!has('newticket')) {
    t.skip('the site has no cgi-bin/newticket');
    return;
  }
  const other = await newPage();
  await other.goto(`${server.url}/vrel/`);
  await other.locator('#bug-form').waitFor();
  await other.fill('#title', 'Na\u00efve <b>title</b> & more');
  await other.fill('#details', 'First line.\nSecond line.');
  const wrong = await captchaAnswer(other);
  await other.fill('#captcha', 'wrong words');
  expectedStatuses = [400];
  try {
    await other.click('#file');
    await messageSays(/words did not match the picture/, 'bug-message', other);
  } finally {
    expectedStatuses = [];
  }
  usedPictures.add(wrong.src);
  assert.equal(await other.inputValue('#title'), 'Na\u00efve <b>title</b> & more');
  const { src, answer } = await captchaAnswer(other);
  await other.fill('#captcha', answer);
  await other.click('#file');
  await other.waitForURL(/\/vrel\/bugview\.html\?id=[0-9]+$/, { timeout: 30000 });
  usedPictures.add(src);
  const id = new URL(other.url()).searchParams.get('id');
  await other.locator('#bug').waitFor();
  assert.equal(await other.locator('#bug-title').innerText(), 'Na\u00efve <b>title</b> & more');
  assert.equal(await other.locator('#bug-details').innerText(), 'First line.\nSecond line.');
  assert.match(await other.locator('#filed').innerText(), new RegExp(`filed as #${id}\\.`));
  // The notice goes once the next action starts: a comment being written.
  await other.focus('#name');
  await other.keyboard.type('A');
  assert.ok(await other.locator('#filed').isHidden());
  assert.ok(bugFile(id).startsWith('Na\u00efve &lt;b&gt;title&lt;/b&gt; &amp; more\n'));
  // The notice is this tab's alone, once.
  await other.reload();
  await other.locator('#bug').waitFor();
  assert.ok(await other.locator('#filed').isHidden());
  await other.close();
});

// GETs url with the page's request context once more when the web server had closed the kept
// connection that the first try took (lighttpd ends idle ones after a few seconds).
async function freshGet(on, url) {
  try {
    return await on.request.get(url);
  } catch (error) {
    if (!/socket hang up|ECONNRESET/.test(error.message)) throw error;
    return on.request.get(url, { headers: { Connection: 'close' } });
  }
}

test('the bug feeds that the pages link are Atom', async (t) => {
  if (!has('atomfeed')) {
    t.skip('the site has no cgi-bin/atomfeed');
    return;
  }
  for (const address of ['/vrel/', '/vrel/bugview.html?id=2']) {
    const other = await newPage();
    await other.goto(`${server.url}${address}`);
    const link = other.locator('head link[type="application/atom+xml"]');
    await link.waitFor({ state: 'attached' });
    const answer = await freshGet(other, await link.evaluate((l) => l.href));
    assert.equal(answer.status(), 200, address);
    assert.match(answer.headers()['content-type'], /^application\/atom\+xml/);
    assert.match(await answer.text(), /<feed[^>]* xmlns="http:\/\/www\.w3\.org\/2005\/Atom"/);
    await other.close();
  }
});

test('without scripts the pages bugpage makes hold the bug and the list, and pass axe',
    async () => {
  const bare = await newPage();
  // The site's scripts come empty; axe still runs through the debugging protocol.
  await bare.route('**/assets/*.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await bare.goto(`${server.url}/vrel/bugview.html?id=1`);
  assert.equal(await bare.title(), 'Bug 1: Crash when the list is empty - vrel');
  assert.equal(await bare.locator('#comment-list > li').count(), 2);
  assert.equal(await bare.locator('#comment-list .comment-text').first().innerText(),
      'Look in C:\\new\\temp\nthen restart.');
  assert.deepEqual(await accessibilityViolations(bare), []);
  await bare.goto(`${server.url}/vrel/`);
  assert.match(await bare.locator('#bugs').innerText(), /Old captcha pictures pile up/);
  assert.deepEqual(await accessibilityViolations(bare), []);
  await bare.close();
});

test('the pages hold no HTML error, as served and as the scripts leave them', async () => {
  for (const address of ['/vrel/index.html', '/vrel/bugview.html?id=1',
    '/vrel/index.html?q=menu&status=open']) {
    const name = address.replace(/[^a-z]+/g, '-');
    const served = await page.request.get(`${server.url}${address}`);
    assert.equal(served.headers()['content-type'], 'text/html;charset=utf-8');
    assert.deepEqual(htmlErrors(await served.body(), `${name}-served`), [], address);
    const other = await newPage();
    await other.goto(`${server.url}${address}`);
    await other.waitForFunction(() => document.getElementById('status').hidden);
    if (address.includes('bugview')) await captchaAnswer(other);
    assert.deepEqual(htmlErrors(await other.content(), `${name}-shown`), [], `${address} shown`);
    await other.close();
  }
});

// Returns the fields of the page narrower than the content of their form (or of the fieldset
// they are in), each as "id: width of content", and the counters that do not sit under their
// field.
function narrowFields(on) {
  return on.$$eval('input, textarea', (inputs) => inputs
      .filter((input) => input.offsetParent !== null && input.closest('[aria-hidden="true"]') === null)
      .flatMap((input) => {
        const box = input.closest('fieldset, form');
        const style = getComputedStyle(box);
        const content = box.clientWidth - parseFloat(style.paddingLeft) -
            parseFloat(style.paddingRight);
        const wide = input.getBoundingClientRect().width;
        const found = Math.abs(wide - content) > 1 ? [`${input.id}: ${wide} of ${content}`] : [];
        const counter = document.getElementById(`${input.id}-count`);
        if (counter !== null &&
            counter.getBoundingClientRect().top < input.getBoundingClientRect().bottom) {
          found.push(`${input.id}: the counter beside it`);
        }
        return found;
      }));
}

test('no page scrolls sideways at 1280, 390 and 320 pixels', async () => {
  const shotDir = path.dirname(screenshot);
  fs.mkdirSync(shotDir, { recursive: true });
  for (const width of [1280, 390, 320]) {
    const other = await newPage({ width, height: 800 });
    await standInVoice(other);
    await other.goto(`${server.url}/vrel/`);
    await other.locator('#bugs > li').first().waitFor();
    await captchaAnswer(other);
    await other.click('#file');
    await messageSays(/title is empty/, 'bug-message', other);
    const listWide = await other.evaluate(() => document.documentElement.scrollWidth);
    await other.screenshot({ path: path.join(shotDir, `list-${width}.png`), fullPage: true });
    assert.ok(listWide <= width, `the list at ${width} px is ${listWide} px wide`);
    if (width === 320) assert.deepEqual(await narrowFields(other), [], 'the list at 320 px');

    await other.goto(`${server.url}/vrel/bugview.html?id=2`);
    await other.locator('#comment-list > li').first().waitFor();
    await captchaAnswer(other);
    await other.click('#captcha-listen');
    await playerLoaded(other);
    await other.fill('#name', 'Jos\u00e9 M\u00fcller');
    await other.fill('#comment', 'A line\nand the next.');
    await other.click('#post');
    await messageSays(/too long/, 'form-message', other);
    const bugWide = await other.evaluate(() => document.documentElement.scrollWidth);
    await other.screenshot({ path: width === 1280 ? screenshot :
      path.join(shotDir, `bugview-${width}.png`), fullPage: true });
    assert.ok(bugWide <= width, `the bug page at ${width} px is ${bugWide} px wide`);
    if (width === 320) {
      assert.deepEqual(await narrowFields(other), [], 'the bug page at 320 px');
      assert.deepEqual(await accessibilityViolations(other), []);
    }
    await other.close();
  }
});

// Returns, for each field and button of the page, its border's contrast against what it stands
// on (WCAG's non-text contrast; axe-core leaves it out).
function borderContrasts(on) {
  return on.$$eval('input, textarea, button', (elements) => {
    const rgb = (text) => text.match(/[0-9.]+/g).slice(0, 4).map(Number);
    const luminance = ([r, g, b]) => {
      const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const ground = (element) => {
      for (let at = element.parentElement; at !== null; at = at.parentElement) {
        const colour = rgb(getComputedStyle(at).backgroundColor);
        if (colour.length < 4 || colour[3] > 0) return colour;
      }
      return [255, 255, 255];
    };
    return elements.filter((e) => e.type !== 'hidden' && e.offsetParent !== null).map((e) => {
      const a = luminance(rgb(getComputedStyle(e).borderTopColor));
      const b = luminance(ground(e));
      return [e.id, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
    });
  });
}

test('the edges of fields and buttons stand out at 3:1 or more', async () => {
  for (const address of ['/vrel/', '/vrel/bugview.html?id=2']) {
    const other = await newPage();
    await other.goto(`${server.url}${address}`);
    await other.locator('.captcha-answer').waitFor();
    const contrasts = await borderContrasts(other);
    assert.ok(contrasts.length >= 5, address);
    for (const [id, ratio] of contrasts) assert.ok(ratio >= 3, `${address} #${id}: ${ratio}`);
    await other.close();
  }
});

test('older and newer bugs are paged through at both ends', async (t) => {
  const last = Number(fs.readFileSync(path.join(server.vrel, 'bugs', 'lastbug'), 'latin1'));
  for (let made = 1; made <= 22; made += 1) {
    execFileSync(path.join(server.build, 'bin/vrelctl'), ['new', server.vrel], {
      input: Buffer.from(`Bug number ${last + made}\nopen\nana\nlist\n2024-06-01\n\n`, 'latin1'),
      stdio: ['pipe', 'ignore', 'inherit'],
    });
  }
  const top = last + 22;
  const bottom = top - 19;
  await page.goto(`${server.url}/vrel/`);
  const items = page.locator('#bugs > li');
  await items.first().waitFor();
  assert.equal(await items.count(), 20);
  assert.match(await items.first().innerText(), new RegExp(`#${top}\\s`));
  assert.match(await items.last().innerText(), new RegExp(`#${bottom}\\s`));
  assert.ok(await page.locator('#newer').isHidden(), 'nothing is newer than the newest');
  assert.equal(await page.locator('#older').getAttribute('href'), `index.html?before=${bottom}`);
  const below = await page.request.get(`${server.url}/cgi-bin/recentfeed?before=${bottom}`);
  if (!(await below.text()).startsWith(`Bug number ${bottom - 1}\n`)) {
    t.skip('this build\'s recentfeed does not list the bugs below a number');
    return;
  }
  await page.click('#older');
  await page.waitForURL(new RegExp(`index\\.html\\?before=${bottom}$`));
  await page.waitForFunction((count) => document.querySelectorAll('#bugs > li').length === count,
      bottom - 1);
  assert.match(await items.first().innerText(), new RegExp(`#${bottom - 1}\\s`));
  assert.match(await items.last().innerText(), /#1\s/);
  assert.ok(await page.locator('#older').isHidden(), 'nothing is older than bug 1');
  await page.click('#newer');
  await page.waitForURL(/\/vrel\/index\.html$/);
  await page.waitForFunction(() => document.querySelectorAll('#bugs > li').length === 20);
  assert.match(await items.first().innerText(), new RegExp(`#${top}\\s`));
  // Below the first bug the list is empty and leads back to the newest.
  await page.goto(`${server.url}/vrel/index.html?before=1`);
  await page.locator('#newer').waitFor();
  assert.match(await page.locator('#status').innerText(), /No bugs below #1/);
  assert.equal(await page.locator('#newer').getAttribute('href'), 'index.html');
});

test('curly quotes, a dash, the euro sign, an emoji and other scripts round-trip as typed',
    async () => {
  await page.goto(`${server.url}/vrel/bugview.html?id=2`);
  await page.locator('#comment-form').waitFor();
  const bodies = postsTo('notepost');
  const reads = [];
  page.on('request', (request) => {
    if (request.url().includes('/cgi-bin/ticketpage?')) reads.push(request.url());
  });
  const { src, answer } = await captchaAnswer();
  const typed = '\u201cIt\u2019s 5 \u20ac\u201d \u2014 \u{1F600} \u65e5\u672c\u8a9e \u0436';
  await fillForm({ name: '\u2605', id: 'curly id', comment: typed, answer });
  await page.click('#post');
  await messageSays(/added/);
  usedPictures.add(src);
  assert.match(bodies[0], /^name=%26%239733%3B&/);
  // The page's own read after its post asks past any cache in front.
  assert.match(reads[reads.length - 1], /\/cgi-bin\/ticketpage\?id=2&fresh=[0-9]+$/);
  const comment = page.locator('#comment-list > li').last();
  assert.equal(await comment.locator('.name').innerText(), '\u2605');
  assert.equal(await comment.locator('.comment-text').innerText(), typed);
  // Stored as ISO-8859-1 bytes: the references as sent, escaped like any other text.
  assert.ok(bugFile(2).endsWith('\n&amp;#8220;It&amp;#8217;s 5 &amp;#8364;&amp;#8221; ' +
      '&amp;#8212; &amp;#128512; &amp;#26085;&amp;#26412;&amp;#35486; &amp;#1078;\n'), bugFile(2));
  // A reference typed as such shows as its character too; one of ISO-8859-1 stays as typed,
  // and so does a right-to-left override, which would turn the rest around.
  const next = await captchaAnswer();
  await fillForm({
    name: 'ana', id: 'id', comment: 'typed &#8217; and &#233; &#8238;olleh', answer: next.answer,
  });
  await page.click('#post');
  await page.waitForFunction(() => /typed \u2019 and &#233; &#8238;olleh$/.test(
      document.querySelector('#comment-list > li:last-child .comment-text').textContent));
  usedPictures.add(next.src);
});

test('web addresses and bug references in a comment are links, nothing else is markup',
    async () => {
  await page.goto(`${server.url}/vrel/bugview.html?id=2`);
  await page.locator('#comment-form').waitFor();
  const { src, answer } = await captchaAnswer();
  await fillForm({
    name: 'ana', id: 'id',
    comment: 'See https://example.org/a?b=1&c=2. Same as bug 1 and #3.\n<a href="x">no</a>',
    answer,
  });
  await page.click('#post');
  await messageSays(/added/);
  usedPictures.add(src);
  const text = page.locator('#comment-list > li').last().locator('.comment-text');
  const links = await text.locator('a').evaluateAll((all) => all.map((a) => [a.textContent,
    a.getAttribute('href'), a.getAttribute('rel')]));
  assert.deepEqual(links, [
    ['https://example.org/a?b=1&c=2', 'https://example.org/a?b=1&c=2', 'nofollow ugc noopener'],
    ['bug 1', 'bugview.html?id=1', null],
    ['#3', 'bugview.html?id=3', null],
  ]);
  assert.equal(await text.innerText(),
      'See https://example.org/a?b=1&c=2. Same as bug 1 and #3.\n<a href="x">no</a>');
  assert.deepEqual(await accessibilityViolations(), []);
});

test('the moderators\' desk passes axe, fits 320 pixels and drops a post by keyboard alone',
    async () => {
      execFileSync(path.join(server.build, 'bin/vrelctl'), ['moderator', 'add', server.vrel, 'ann'],
          { input: 'desk words\n', stdio: ['pipe', 'ignore', 'pipe'] });
      const record = '\nEve <b>\nabcdefghijklmnopqrst\nbuy <script>alert(1)</script> now\n';
      const heldDir = path.join(server.vrel, 'held');
      fs.mkdirSync(heldDir, { recursive: true });
      const heldFile = path.join(heldDir, '1800000000-7-1');
      fs.writeFileSync(heldFile, 'vrel held 1\nkind comment\nbug 1\nsent 1800000000\n' +
          'address 192.0.2.7\nmark abcdefghijklmnopqrst\nreason filter\n' +
          `bytes ${Buffer.byteLength(record, 'latin1')}\n${record}`, 'latin1');
      const shotDir = path.dirname(screenshot);
      for (const width of [1280, 320]) {
        const desk = await browser.newPage({ viewport: { width, height: 800 },
          httpCredentials: { username: 'ann', password: 'desk words' } });
        watch(desk);
        for (const view of ['', '?bug=1', '?bans', '?log']) {
          await desk.goto(`${server.url}/cgi-bin/triage${view}`);
          assert.equal(await desk.locator('h1').count(), 1, view);
          assert.deepEqual(await accessibilityViolations(desk), [], `triage${view} at ${width}`);
          const wide = await desk.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(wide <= width, `triage${view} at ${width} px is ${wide} px wide`);
          await desk.screenshot({ path: path.join(shotDir, `triage${view.replace('?', '-')}-${width}.png`),
            fullPage: true });
        }
        await desk.close();
      }
      const desk = await browser.newPage({ viewport: { width: 900, height: 800 },
        httpCredentials: { username: 'ann', password: 'desk words' } });
      watch(desk);
      await desk.goto(`${server.url}/cgi-bin/triage`);
      assert.match(await desk.locator('main').innerText(), /buy <script>alert\(1\)<\/script> now/);
      for (let i = 0; i < 20; i += 1) {
        await desk.keyboard.press('Tab');
        if (await desk.evaluate(() => document.activeElement.textContent === 'Drop')) break;
      }
      assert.equal(await desk.evaluate(() => document.activeElement.textContent), 'Drop');
      await desk.keyboard.press('Enter');
      await desk.locator('p[role=status]').waitFor();
      assert.match(await desk.locator('p[role=status]').innerText(), /The post was dropped/);
      assert.equal(fs.existsSync(heldFile), false);
      await desk.close();
    });

test('Enter pressed twice sends one comment, whose notice stays until the next action',
    async () => {
  const other = await newPage();
  const bodies = postsTo('notepost', other);
  await other.goto(`${server.url}/vrel/bugview.html?id=2`);
  const { src, answer } = await captchaAnswer(other);
  await other.fill('#comment', 'Sent once.');
  await other.fill('#captcha', answer);
  await other.keyboard.press('Enter');
  await other.keyboard.press('Enter');
  await messageSays(/added/, 'form-message', other);
  usedPictures.add(src);
  // A stray third press once it is done, on the message that has the focus.
  await other.keyboard.press('Enter');
  await other.waitForTimeout(300);
  assert.equal(bodies.length, 1);
  assert.deepEqual(await voiceAndFocus('form-message', other),
      ['Your comment has been added.', 'form-message']);
  assert.deepEqual(await accessibilityViolations(other), []);
  // Typing the next comment is the next action: the notice goes.
  await other.focus('#comment');
  await other.keyboard.type('N');
  assert.equal((await voiceAndFocus('form-message', other))[0], '');
  await other.close();
});

test('nothing went wrong in the pages', () => {
  assert.deepEqual(problems, []);
});
