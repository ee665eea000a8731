// SPDX-License-Identifier: MIT
// A comment posted in headless Chromium through a web server that serves the installed Debian
// package (scripts/package-test starts a private Apache and a private nginx with the package's
// snippets and runs this against each; scripts/nginx-test against its nginx): the bug's page,
// its captcha picture, the answer read from the picture's tie in the data directory, the comment
// shown and stored. The server is the caller's; this test only reads the data directory.
//
// Settings from the environment: VREL_PACKAGE_URL (the server's address, such as
// http://127.0.0.1:8080), VREL_PACKAGE_DATA (its data directory), VREL_PACKAGE_BUG (the bug to
// comment on), optionally CHROMIUM (else chromium is looked up on PATH), VREL_PACKAGE_RESOLVE
// ("NAME ADDRESS": Chromium resolves NAME to ADDRESS, as a site's own name would) and
// VREL_PACKAGE_MIN_SECONDS (the site's captcha.min_seconds, waited out before the answer).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { findProgram } from './server.mjs';

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const url = setting('VREL_PACKAGE_URL');
const data = setting('VREL_PACKAGE_DATA');
const bug = setting('VREL_PACKAGE_BUG');
const resolve = process.env.VREL_PACKAGE_RESOLVE;
const minSeconds = Number(process.env.VREL_PACKAGE_MIN_SECONDS || '0');

let browser;
const problems = [];

before(async () => {
  const executablePath = process.env.CHROMIUM || findProgram('chromium') ||
      findProgram('chromium-browser');
  if (!executablePath) throw new Error('chromium is not installed');
  browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      ...(resolve ? [`--host-resolver-rules=MAP ${resolve}`] : [])],
  });
});

after(async () => {
  if (browser) await browser.close();
});

test('a comment posted through the packaged site is shown and stored', async () => {
  const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
  // A page error or a refused script or style (the snippet's Content-Security-Policy) is a fault
  // of the packaged site.
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  await page.goto(`${url}/vrel/bugview.html?id=${bug}`);
  await page.locator('#bug').waitFor({ timeout: 30000 });
  const before = await page.locator('#comment-list > li').count();

  // The first focus in the form asks puzzlemint for a picture.
  await page.focus('#captcha');
  await page.waitForFunction(() => {
    const img = document.querySelector('.captcha-slot img');
    return img !== null && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 30000 });
  const src = await page.locator('.captcha-slot img').getAttribute('src');
  const number = /^captchas\/([0-9]+)\.png$/.exec(src)?.[1];
  assert.ok(number, `the picture's address is ${src}`);
  const tie = path.join(data, 'captchas', `${number}.words`);
  const answer = fs.readFileSync(tie, 'latin1').split('\n')[0];
  assert.match(answer, /^[a-z]+ [a-z]+$/, tie);

  const text = `Posted through the packaged site, picture ${number}.`;
  await page.fill('#name', 'packager');
  await page.fill('#userid', 'package test id');
  await page.fill('#comment', text);
  await page.fill('#captcha', answer);
  // An answer sooner than captcha.min_seconds after the picture is held for a moderator.
  if (minSeconds > 0) await page.waitForTimeout((minSeconds + 1) * 1000);
  await page.click('#post');
  const shown = page.locator('#comment-list > li .comment-text', { hasText: text });
  // The form's message says why, when the comment does not show.
  await shown.waitFor({ timeout: 30000 }).catch(async (error) => {
    const said = await page.locator('#form-message').innerText();
    throw new Error(`${error.message}\nthe form says: ${said}`);
  });
  assert.equal(await page.locator('#comment-list > li').count(), before + 1);
  assert.match(await page.locator('#form-message').innerText(), /added/);
  const stored = fs.readFileSync(path.join(data, 'bugs', bug), 'latin1');
  assert.ok(stored.endsWith(`\n${text}\n`), stored);
  assert.ok(!fs.existsSync(tie), 'the answered picture\'s tie is used up');
  assert.deepEqual(problems, []);
  await page.close();
});
