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
  bugIdFrom, formEncode, foundText, guardText, isFormatControl, keepsPicture, latin1, linkParts, markShape,
  missingBugText, parseActivity, parseBug, parseDates, parseList, parseSearch, searchAddress,
  searchOf, searchQuery, statusTone, storedLines, unescapeStored, unsendable, valueProblem,
  waitWords,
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
    // Outside ISO-8859-1: the text of a decimal character reference, a whole code point each.
    ['\u2019', '%26%238217%3B'],
    ['5 \u20ac', '5+%26%238364%3B'],
    ['\u{1F600}!', '%26%23128512%3B%21'],
    ['\u0100\u00ff', '%26%23256%3B%FF'],
  ];
  for (const [text, sent] of cases) assert.equal(formEncode(text), sent, text);
});

test('only NUL is found before sending: any other character can be sent', () => {
  const cases = [
    ['plain \u00e9\u00ff', null],
    ['5 \u20ac \u201cquoted\u201d \u2014 \u{1F600} \u65e5\u672c', null],
    ['a\u0000b', '\u0000'],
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
    // A sent reference above ISO-8859-1 shows as its character; any other as typed.
    ['it&amp;#8217;s 5 &amp;#8364; &amp;#128512;', 'it\u2019s 5 \u20ac \u{1F600}'],
    ['&amp;#1114111;', '\u{10FFFF}'],
    ['&amp;#65; &amp;#255; &amp;#0; &amp;#1114112; &amp;#55296; &amp;#57343;',
      '&#65; &#255; &#0; &#1114112; &#55296; &#57343;'],
    ['&amp;#x2019; &amp;#12345678; &amp;#8217 &#8217;', '&#x2019; &#12345678; &#8217 &#8217;'],
    ['&amp;amp;#8217;', '&amp;#8217;'],
    // Format characters show as typed, so that none turns the text around it.
    ['a&amp;#8238;b &amp;#8294;c&amp;#8297; &amp;#8203;&amp;#65279;&amp;#917505;',
      'a&#8238;b &#8294;c&#8297; &#8203;&#65279;&#917505;'],
  ];
  for (const [stored, shown] of cases) assert.equal(unescapeStored(stored), shown, stored);
});

test('the format characters are Unicode category Cf', () => {
  // The table is Unicode 15's, which later versions have left as it was: a Node whose data
  // differs fails here, so that the table is brought up to date.
  for (let code = 0; code <= 0x10ffff; code++) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    const cf = /\p{Cf}/u.test(String.fromCodePoint(code));
    if (isFormatControl(code) !== cf) assert.fail(`U+${code.toString(16)}: Cf is ${cf}`);
  }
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
      /has 11 characters that count as 15 \(accented letters.*count as three.*12 to 16\).*at most 14/);
  assert.match(valueProblem('comment', 'x'.repeat(2048), 2047),
      /has 2048 characters \(.*at most 2047/);
  assert.equal(valueProblem('comment', '5 \u20ac', 2047), null);
  assert.match(valueProblem('name', '\u2019\u2019', 14),
      /has 2 characters that count as 26 .*12 to 16.*at most 14/);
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

test('the search\'s answer: the list\'s groups, where to go on and the count', () => {
  const group = 'T\nopen\nr\nc\nd\n2\n7\n';
  const entry = { id: '7', summary: ['T', 'open', 'r', 'c', 'd'], comments: 2 };
  const cases = [
    ['', [], null, null],
    [group, [entry], null, null],
    [group + 'more before=7\n', [entry], '7', null],
    ['more before=40\n', [], '40', null],
    // From the index: the count comes last, after the "more" line when both are sent.
    ['found 0\n', [], null, { count: 0, atLeast: false }],
    [group + 'found 1\n', [entry], null, { count: 1, atLeast: false }],
    [group + 'more before=7\nfound 57\n', [entry], '7', { count: 57, atLeast: false }],
    [group + 'more before=7\nfound more than 10000\n', [entry], '7',
      { count: 10000, atLeast: true }],
  ];
  for (const [text, entries, more, found] of cases) {
    assert.deepEqual(parseSearch(text), { entries, broken: false, more, found }, text);
  }
  // Only a last line of those forms is a marker, each in its place.
  for (const text of [group + 'more before=x\n', 'more before=3\n' + group,
    group + 'found 1\nmore before=7\n', group + 'found -1\n', group + 'found 1 \n',
    'found 2\n' + group]) {
    assert.equal(parseSearch(text).broken, true, text);
  }
  assert.equal(foundText(null), null);
  assert.equal(foundText({ count: 1, atLeast: false }), '1 bug matches');
  assert.equal(foundText({ count: 0, atLeast: false }), '0 bugs match');
  assert.equal(foundText({ count: 10000, atLeast: true }), 'More than 10000 bugs match');
});

test('a search from the page address to bugsearch and back', () => {
  assert.equal(searchOf(new URLSearchParams('q=+&status=&before=3')), null);
  const search = searchOf(new URLSearchParams('q=caf%C3%A9+%E2%80%99&status=open+&x=1'));
  assert.deepEqual(search, { q: 'caf\u00e9 \u2019', status: 'open', component: '' });
  assert.equal(searchQuery(search), 'q=caf%E9+%26%238217%3B&status=open');
  assert.equal(searchQuery(search, '12'), 'q=caf%E9+%26%238217%3B&status=open&before=12');
  assert.equal(searchAddress(search, '12'),
      'index.html?q=caf%C3%A9+%E2%80%99&status=open&before=12');
});

test('a bug file: header, comment records, and what does not fit', () => {
  const header = 'Crash\nopen\nana\nlist\n2024-01-01\nDetails\\nmore\n';
  assert.deepEqual(parseBug(header), {
    header: ['Crash', 'open', 'ana', 'list', '2024-01-01', 'Details\\nmore'],
    comments: [],
    rest: [],
    whole: 0,
  });
  assert.deepEqual(parseBug(header + '\nbob\nG2lL0IiVpjue*.-{-#?\\\nhi &amp; bye\n\n\nmark\n\n'), {
    header: ['Crash', 'open', 'ana', 'list', '2024-01-01', 'Details\\nmore'],
    comments: [
      { name: 'bob', mark: 'G2lL0IiVpjue*.-{-#?\\', text: 'hi &amp; bye' },
      { name: '', mark: 'mark', text: '' },
    ],
    rest: [],
    whole: 2,
  });
  assert.deepEqual(parseBug(header + 'stray\n\nname\n').rest, ['stray', '', 'name']);
  // A last comment cut short is shown, but it is no whole record.
  const cut = parseBug(header + '\nbob\nmark\nhi\n\nann\nmark\nhal');
  assert.equal(cut.comments.length, 2);
  assert.equal(cut.whole, 1);
  assert.equal(parseBug(header + '\nbob\nmark\nhi\n\nann\n').whole, 1);
  assert.deepEqual(parseBug('short').header, ['short', '', '', '', '', '']);
});

test('bugdates\'s answers: a bug\'s dates by place, a list\'s last activity', () => {
  const times = (dates) => (dates === null ? null : { ...dates, times: [...dates.times] });
  assert.deepEqual(times(parseDates('comments 3\n2 2026-12-25T18:00:00Z\n3 2026-12-25T18:01:00Z\n')),
    { count: 3, times: [[2, '2026-12-25T18:00:00Z'], [3, '2026-12-25T18:01:00Z']] });
  assert.deepEqual(times(parseDates('comments 0\n')), { count: 0, times: [] });
  for (const broken of ['', 'comments x\n', 'comments 1\n1 yesterday\n', 'comments 1\n0 ' +
      '2026-12-25T18:00:00Z\n', '<p>No such bug for dates!']) {
    assert.equal(parseDates(broken), null, broken);
  }
  assert.deepEqual([...parseActivity('7 comment 2026-12-25T19:00:00Z\n6 filed 2025-06-30\n' +
      '5 filed 2025-06-30T00:00:00Z\n04 filed 2025-06-30\n3 edited 2025-06-30\n')], [
    ['7', { kind: 'comment', time: '2026-12-25T19:00:00Z' }],
    ['6', { kind: 'filed', time: '2025-06-30' }],
  ]);
});

test('web addresses and bug references in shown text become links, nothing else', () => {
  const web = (text) => ({ text, href: text, external: true });
  const bug = (text, id) => ({ text, href: `bugview.html?id=${id}`, external: false });
  const cases = [
    ['plain text', [{ text: 'plain text' }]],
    ['see https://example.org/a?b=1&c=2.', [{ text: 'see ' }, web('https://example.org/a?b=1&c=2'),
      { text: '.' }]],
    ['(http://example.org/x)', [{ text: '(' }, web('http://example.org/x'), { text: ')' }]],
    ['https://en.wikipedia.org/wiki/A_(b)', [web('https://en.wikipedia.org/wiki/A_(b)')]],
    ['HTTPS://EXAMPLE.ORG', [web('HTTPS://EXAMPLE.ORG')]],
    ['bug 12, Bug #7 and #3', [bug('bug 12', 12), { text: ', ' }, bug('Bug #7', 7),
      { text: ' and ' }, bug('#3', 3)]],
    ['#0012', [bug('#0012', 12)]],
    // Not links: no host, other schemes, a reference after a letter, digit or "&", bug 0.
    ['http:// and ftp://x.org and javascript:alert(1)',
      [{ text: 'http:// and ftp://x.org and javascript:alert(1)' }]],
    ['a#12 5#6 &#12; bug 0 #0', [{ text: 'a#12 5#6 &#12; bug 0 #0' }]],
    ['debug 12', [{ text: 'debug 12' }]],
    ['<a href="http://x.org">', [{ text: '<a href="' }, web('http://x.org'), { text: '">' }]],
  ];
  for (const [line, parts] of cases) assert.deepEqual(linkParts(line), parts, line);
});

test('a status badge\'s colour family follows the status', () => {
  const cases = [
    ['open', 'open'], ['New', 'open'], ['fixed', 'done'], ['closed', 'done'],
    ['wontfix', 'muted'], ['removed', 'muted'], ['needs info', 'other'], ['', 'other'],
  ];
  for (const [status, tone] of cases) assert.equal(statusTone(status), tone, status);
});

test('a bug that cannot be shown is told in a sentence', () => {
  assert.match(missingBugText('999', 'Invalid!'), /^There is no bug #999 in this tracker/);
  assert.match(missingBugText('5', 'Error finding file id'), /^There is no bug #5/);
  assert.match(missingBugText('5', 'Unable to open bug file!'), /could not read it/);
});

test('a mark\'s shape is the one bugpage draws (bugpage_test.cc: AMarksShapeIsTheScriptsShape)', () => {
  const head = '<svg class="mark-shape" width="16" height="16" viewBox="0 0 4 4" ' +
    'aria-hidden="true"><path fill="hsl(';
  const cases = [
    ['G2lL0IiVpjue*.-{-#?\\', '341,60%,35%)" d="M0 0h1v1h-1zM3 0h1v1h-1zM1 0h1v1h-1zM2 0h1v1h-1z' +
      'M0 2h1v1h-1zM3 2h1v1h-1z"/></svg>'],
    ['{%_42")(2nrz UIpcS\'V', '171,60%,35%)" d="M1 0h1v1h-1zM2 0h1v1h-1zM0 2h1v1h-1zM3 2h1v1h-1z' +
      '"/></svg>'],
    // The stored bytes as the page reads them, each an ISO-8859-1 character.
    ['\u00e9&amp;x', '43,60%,35%)" d="M0 0h1v1h-1zM3 0h1v1h-1zM1 0h1v1h-1zM2 0h1v1h-1zM0 2h1v1h-1z' +
      'M3 2h1v1h-1zM0 3h1v1h-1zM3 3h1v1h-1zM1 3h1v1h-1zM2 3h1v1h-1z"/></svg>'],
  ];
  for (const [stored, shape] of cases) assert.equal(markShape(stored), head + shape, stored);
});
