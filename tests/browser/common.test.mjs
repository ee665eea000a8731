// SPDX-License-Identifier: MIT
// Unit tests of the pages' shared script: ISO-8859-1 form encoding, stored entities, and the
// readers of recentfeed's and ticketpage's answers. Run with: node --test common.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

// The page script is an ES module in a .js file outside any package, which Node 18 would load
// as CommonJS; it imports nothing, so it is loaded from its text instead.
const source = fs.readFileSync(new URL('../../site/pages/assets/common.js', import.meta.url));
const {
  bugIdFrom, formEncode, guardText, keepsPicture, latin1, parseBug, parseList, storedLines, unescapeStored,
  unsendable, valueProblem, waitWords,
} = await import(`data:text/javascript;base64,${source.toString('base64')}`);

test('form values are sent as percent-encoded ISO-8859-1 bytes', () => {
  const cases = [
    ['', ''],
    ['red fox', 'red+fox'],
    ['AZaz09*-._', 'AZaz09*-._'],
    ['a+b&c=d%', 'a%2Bb%26c%3Dd%25'],
    ['Jos\u00e9 \u00ff\u00a0', 'Jos%E9+%FF%A0'],
    ['line\nnext', 'line%0Anext'],
    ['tab\there', 'tab%09here'],
    ['<script>', '%3Cscript%3E'],
    ['~!\'()', '%7E%21%27%28%29'],
  ];
  for (const [text, sent] of cases) assert.equal(formEncode(text), sent, text);
});

test('characters outside ISO-8859-1, and NUL, are found before sending', () => {
  const cases = [
    ['plain \u00e9\u00ff', null],
    ['5 \u20ac', '\u20ac'],
    ['smile \u{1F600} now', '\u{1F600}'],
    ['a\u0000b', '\u0000'],
    ['\u0100', '\u0100'],
  ];
  for (const [text, found] of cases) assert.equal(unsendable(text), found, text);
});

test('the stored entities turn back into their characters, once', () => {
  const cases = [
    ['&amp; &lt; &gt; &quot; &#39; &#92;', '& < > " \' \\'],
    ['&amp;#92;', '&#92;'],
    ['&amp;lt;', '&lt;'],
    ['&nbsp; &#40; &AMP; &amp', '&nbsp; &#40; &AMP; &amp'],
    ['&lt;script&gt;alert(1)&lt;/script&gt;', '<script>alert(1)</script>'],
  ];
  for (const [stored, shown] of cases) assert.equal(unescapeStored(stored), shown, stored);
});

test('a stored text splits into lines at the stored line breaks alone', () => {
  const cases = [
    ['one\\ntwo', ['one', 'two']],
    ['C:&#92;new&#92;temp', ['C:\\new\\temp']],
    ['a&#92;\\nb', ['a\\', 'b']],
    ['&#92;n stays', ['\\n stays']],
    ['&lt;b&gt;\\n&amp;', ['<b>', '&']],
    ['', ['']],
    ['\\n', ['', '']],
  ];
  for (const [stored, lines] of cases) assert.deepEqual(storedLines(stored), lines, stored);
});

test('the wait of a Retry-After in words', () => {
  const cases = [
    ['1', '1 second'], ['45', '45 seconds'], ['0', '1 second'], ['60', '1 minute'],
    ['61', '2 minutes'], ['240', '4 minutes'], ['3600', '1 hour'], ['3900', '1 hour and 5 minutes'],
    ['7261', '2 hours and 2 minutes'], [' 90 ', '2 minutes'],
    [null, null], ['', null], ['soon', null], ['-5', null], ['Wed, 21 Oct 2026 07:28:00 GMT', null],
  ];
  for (const [header, words] of cases) assert.equal(waitWords(header), words, String(header));
});

test('refusals by status say what happened and how long to wait', () => {
  const answer = (status, retryAfter, text) => ({ status, retryAfter, text });
  const cases = [
    [answer(429, '240', '<p>Too many requests, try again later!'), /wait 4 minutes and try again/],
    [answer(429, null, '<p>Too many requests, try again later!'), /wait a while/],
    [answer(403, null, '<p>Not allowed!'), /^Not allowed/],
    [answer(503, '60', '<p>Too busy, try again later!'), /too busy.*wait 1 minute/],
  ];
  for (const [given, said] of cases) assert.match(guardText(given), said, JSON.stringify(given));
  assert.match(guardText(answer(429, '30', ''), 'ask for a new picture'),
      /30 seconds and ask for a new picture/);
  // The web server's own 403 refuses an address, not the visitor.
  assert.equal(guardText(answer(403, null, '<html>403</html>')), null);
  for (const status of [0, 200, 404, 500]) assert.equal(guardText(answer(status, '5', '')), null);
});

test('only a guard\'s own answer leaves the picture good', () => {
  const cases = [
    [429, '<p>Too many requests, try again later!', true],
    [403, '<p>Not allowed!', true],
    [503, '<p>Too busy, try again later!', true],
    [503, '<p>Unable to save bug!', false],
    [403, '<html>403 Forbidden</html>', false],
    [200, '<p>Captcha incorrect', false],
    [400, '<p>Captcha incorrect', false],
    [429, '', false],
  ];
  for (const [status, text, keeps] of cases) {
    assert.equal(keepsPicture({ status, text }), keeps, `${status} ${text}`);
  }
});

test('a field value that cannot be sent is explained in letters the visitor sees', () => {
  assert.equal(valueProblem('name', 'Jos\u00e9', 14), null);
  assert.match(valueProblem('name', 'Jos\u00e9 M\u00fcller', 14),
      /has 11 characters that count as 15 \(accented letters.*count as three\).*at most 14/);
  assert.match(valueProblem('comment', 'x'.repeat(2048), 2047),
      /has 2048 characters \(.*at most 2047/);
  assert.match(valueProblem('comment', '5 \u20ac', 2047), /"\u20ac".*ISO-8859-1/);
  assert.match(valueProblem('name', 'a\u0000', 14), /NUL/);
});

test('bytes are read as ISO-8859-1, 0x80 to 0x9F included', () => {
  const bytes = new Uint8Array([0x43, 0x61, 0x66, 0xe9, 0x80, 0x9f, 0xff, 0x00]);
  assert.equal(latin1(bytes.buffer), 'Caf\u00e9\u0080\u009f\u00ff\u0000');
  const big = new Uint8Array(20000).fill(0xe9);
  assert.equal(latin1(big.buffer), '\u00e9'.repeat(20000));
});

test('bug ids from a page address', () => {
  const cases = [
    ['7', '7'], ['007', '7'], ['9999', '9999'], ['1234567890123456789', '1234567890123456789'],
    ['0', null], ['', null], ['-3', null], ['+7', null], ['7x', null], [null, null],
    ['12345678901234567890', null],
  ];
  for (const [text, id] of cases) assert.equal(bugIdFrom(text), id, String(text));
});

test('the bug list with its error lines', () => {
  const text = 'three\nopen\nana\nlist\n2024-01-03\n2\n3\n' +
      'Error opening bug:../vrel/bugs/2\n<br/>one\n\n\n\n\n0\n1\n';
  assert.deepEqual(parseList(text), {
    entries: [
      { id: '3', summary: ['three', 'open', 'ana', 'list', '2024-01-03'], comments: 2 },
      { id: '2', missing: true },
      { id: '1', summary: ['one', '', '', '', ''], comments: 0 },
    ],
    broken: false,
  });
  assert.deepEqual(parseList(''), { entries: [], broken: false });
  assert.deepEqual(parseList('Error opening bug:../vrel/bugs/1\n<br/>'),
      { entries: [{ id: '1', missing: true }], broken: false });
  assert.deepEqual(parseList('Error opening bug:../vrel/bugs/2\n<br/>' +
      'Error opening bug:../vrel/bugs/1\n<br/>'),
      { entries: [{ id: '2', missing: true }, { id: '1', missing: true }], broken: false });
  // An empty bug file gives three lines instead of seven.
  assert.deepEqual(parseList('\n1073741823\n1\n'), { entries: [], broken: true });
});

test('a bug file: header, comment records, and what does not fit', () => {
  const header = 'Crash\nopen\nana\nlist\n2024-01-01\nDetails\\nmore\n';
  assert.deepEqual(parseBug(header), {
    header: ['Crash', 'open', 'ana', 'list', '2024-01-01', 'Details\\nmore'],
    comments: [],
    rest: [],
  });
  assert.deepEqual(parseBug(header + '\nbob\nG2lL0IiVpjue*.-{-#?\\\nhi &amp; bye\n\n\nmark\n\n'), {
    header: ['Crash', 'open', 'ana', 'list', '2024-01-01', 'Details\\nmore'],
    comments: [
      { name: 'bob', mark: 'G2lL0IiVpjue*.-{-#?\\', text: 'hi &amp; bye' },
      { name: '', mark: 'mark', text: '' },
    ],
    rest: [],
  });
  assert.deepEqual(parseBug(header + 'stray\n\nname\n').rest, ['stray', '', 'name']);
  assert.deepEqual(parseBug('short').header, ['short', '', '', '', '', '']);
});
